"""Differential tests of the configuration file's TOML reader against Python's own TOML readers.

The reader is driven through the `toml_dump` tool, which prints a document as toml-test tagged JSON.
`tomllib` (TOML 1.0) is the oracle for everything both versions share; `tomli` (2.5, TOML 1.1) is the
oracle for the documents that only TOML 1.1 accepts. Those are listed in TOML_1_1, and the tests check
that tomllib really refuses each of them, so the list stays honest. Python 3.10 has no tomllib: there the
shared cases, on which both readers agree wherever tomllib exists, are checked against tomli alone, and
the checks that need tomllib itself are left to the later versions.

Where this reader deliberately parts from both Python readers, the case is listed in OWN_CHOICES with
the expected outcome:
  * integers beyond the 128-bit range are kept as "overflow" (Python has unbounded integers);
  * a leap second (":60") is accepted as RFC 3339 allows (Python's datetime cannot hold it);
  * a UTF-8 byte-order mark at the very start is tolerated.
"""

import datetime
import json
import math
import os
import pathlib
import random
import subprocess

import pytest
import tomli

try:
    import tomllib
except ImportError:  # Python 3.10
    tomllib = None

# The oracle for TOML 1.0 documents: a valid 1.0 document reads the same in 1.1.
TOML_1_0 = tomllib or tomli

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _find_dump():
    candidates = []
    if os.environ.get("QUORVANE_BUILD_DIR"):
        candidates.append(pathlib.Path(os.environ["QUORVANE_BUILD_DIR"]))
    candidates += [ROOT / "build" / "release", ROOT / "build"]
    for base in candidates:
        tool = (base if base.is_absolute() else ROOT / base) / "tests" / "cpp" / "toml_dump"
        if tool.exists():
            return tool
    return None


DUMP = _find_dump()
pytestmark = pytest.mark.skipif(DUMP is None, reason="toml_dump is not built")


def ours(doc):
    """Returns ("ok", tagged json) or ("error", rendered error)."""
    data = doc.encode("utf-8", "surrogatepass") if isinstance(doc, str) else doc
    proc = subprocess.run([str(DUMP)], input=data, capture_output=True, timeout=60)
    out = proc.stdout.decode("utf-8")
    if proc.returncode == 1 and out.startswith("error\n"):
        return "error", out[len("error\n"):]
    assert proc.returncode == 0, (doc, proc.returncode, out, proc.stderr)
    return "ok", json.loads(out)


def oracle(module, doc):
    try:
        return "ok", module.loads(doc)
    except module.TOMLDecodeError as e:
        return "error", str(e)


def same(tagged, value, path="$"):
    """Asserts that our tagged JSON equals a Python reader's value."""
    if isinstance(value, dict):
        assert isinstance(tagged, dict) and set(tagged) == set(value), (path, tagged, value)
        for k in value:
            same(tagged[k], value[k], f"{path}.{k}")
        return
    if isinstance(value, list):
        assert isinstance(tagged, list) and len(tagged) == len(value), (path, tagged, value)
        for i, (t, v) in enumerate(zip(tagged, value)):
            same(t, v, f"{path}[{i}]")
        return
    kind, text = tagged["type"], tagged["value"]
    if isinstance(value, bool):
        assert (kind, text) == ("bool", "true" if value else "false"), path
    elif isinstance(value, int):
        assert kind == "integer", path
        expected = str(value) if -(2**127) <= value < 2**128 else ("-overflow" if value < 0 else "overflow")
        assert text == expected, (path, text, value)
    elif isinstance(value, float):
        assert kind == "float", path
        if math.isnan(value):
            assert text == "nan", path
        else:
            got = float(text)
            assert got == value and math.copysign(1, got) == math.copysign(1, value), (path, text, value)
    elif isinstance(value, str):
        assert (kind, text) == ("string", value), (path, text, value)
    else:
        expected_kind = {
            datetime.datetime: "datetime" if getattr(value, "tzinfo", None) else "datetime-local",
            datetime.date: "date-local",
            datetime.time: "time-local",
        }[type(value)]
        assert kind == expected_kind, (path, kind, value)
        assert tomli.loads(f"x = {text}")["x"] == value, (path, text, value)


def check(doc, module):
    want_status, want = oracle(module, doc)
    got_status, got = ours(doc)
    assert got_status == want_status, f"{module.__name__}: {want_status} {want!r}\nours: {got_status} {got}\n{doc}"
    if got_status == "ok":
        same(got, want)


# ---- hand-written cases shared by TOML 1.0 and 1.1 ----

SHARED = [
    # strings and escapes
    r'a = "tab\there \"q\" back\\slash \u00e9 \U0001F600 \b\f\n\r"',
    "a = 'C:\\path\\no escapes'",
    'a = """\nfirst\nsecond"""',
    'a = """\r\nkeeps crlf\r\nlines"""',
    'a = """one \\\n    two \\\n\n   three"""',
    'a = """""five quotes"""""',
    'a = """x""""',
    "a = '''''two''''",
    "a = '''\nliteral \\n ''' ",
    'a = """"""',
    'a = ""',
    "a = ''",
    'a = "\u00e9\u6f22\U0001F600"',
    'a = "\t"',
    # invalid strings
    'a = "unterminated',
    'a = "new\nline"',
    r'a = "\q"',
    r'a = "\ud800"',
    r'a = "\U00110000"',
    r'a = "\u12"',
    'a = "ctl\x01"',
    'a = "del\x7f"',
    "a = 'ctl\x01'",
    'a = """ctl\x01"""',
    'a = """a\rb"""',
    'a = """x""""""',
    'a = """\\  x"""',
    "a = '''unterminated",
    # integers
    "a = [0, +0, -0, 1_000, -9223372036854775808, 9223372036854775807, 18446744073709551615]",
    "a = [0xDEAD_beef, 0o7_55, 0b1_0_1, 0x0, 0o0, 0b0, 0x00ff]",
    "a = 340282366920938463463374607431768211455",
    "a = -170141183460469231731687303715884105728",
    "a = 0xffffffffffffffffffffffffffffffff",
    "a = 01", "a = 1__0", "a = _1", "a = 1_", "a = +0x1", "a = 0X1", "a = 0xg", "a = 0b2", "a = 0o8",
    "a = 0x", "a = 0x_1", "a = --1", "a = 1 2",
    # floats
    "a = [1.0, -0.0, +1.5, 1e10, 1E-10, 6.626e-34, 1_000.000_1, 9_224_617.445_991_228_313, 0e0, 0.0e-0, 1e06]",
    "a = [inf, +inf, -inf, nan, +nan, -nan]",
    "a = 1.7976931348623157e308",
    "a = 4.9e-324",
    "a = 1e-400",
    "a = 01.5", "a = 1.", "a = .5", "a = 1.e5", "a = 1e", "a = 1e_5", "a = 1_.5", "a = 1._5", "a = 1.5_",
    "a = infinity", "a = NaN", "a = 1e5.5", "a = 1.2.3",
    # booleans
    "a = true\nb = false", "a = True", "a = truex", "a = fals",
    # dates and times
    "a = 1979-05-27T07:32:00Z",
    "a = 1979-05-27T00:32:00.999999-07:00",
    "a = 1979-05-27 07:32:00+05:30",
    "a = 1979-05-27t07:32:00z",
    "a = 1979-05-27T07:32:00",
    "a = 1979-05-27T00:32:00.5",
    "a = 1979-05-27",
    "a = 07:32:00",
    "a = 00:32:00.999999",
    "a = 2000-02-29",
    "a = [1979-05-27, 07:32:00, 1979-05-27T07:32:00Z]",
    "a = 2001-02-29", "a = 1979-13-01", "a = 1979-00-01", "a = 1979-04-31", "a = 1979-05-27T24:00:00",
    "a = 1979-05-27T07:60:00", "a = 1979-05-27T07:32:00+24:00", "a = 1979-5-27", "a = 1979-05-27T",
    "a = 07:32:00Z", "a = 07:32:00.", "a = 1979-05-27 07", "a = 1979-05-27T07:32:00.x",
    # keys
    'a.b.c = 1\na.b.d = 2\na.e = 3',
    '"quoted key" = 1\n\'literal key\' = 2\n"" = 3\n"a.b" = 4',
    'a . b = 1',
    '1234 = 1\n-_- = 2\ntrue = 3\ninf = 4',
    '3.14159 = "pi"',
    '"a" = 1\na = 2',
    'a = 1\na = 2',
    'a.b = 1\na.b = 2',
    'a.b = 1\na = 2',
    'a = 1\na.b = 2',
    '= 1', 'a = ', 'a', 'a = 1 b = 2', 'a b = 1', '"""a""" = 1', 'a. = 1', '.a = 1', 'a..b = 1',
    'a\n= 1', 'a =\n1', 'ä = 1',
    # tables and arrays of tables
    '[a]\nx = 1\n[b]\ny = 2\n[a.c]\nz = 3',
    '[a.b.c]\n[a]\nx = 1',
    '[a]\n[a]',
    '[a]\nb = 1\n[a.b]',
    '[a.b]\n[a]\nb = 1',
    '[a]\nx.y = 1\n[a.x]',
    '[a]\nx.y = 1\n[a.x.z]\nw = 1',
    'a.b = 1\n[a]',
    'a.b = 1\n[a.c]',
    '[a.b.c]\nz = 9\n[a]\nb.c.t = 1',
    '[a.b.c.d]\nz = 9\n[a]\nb.c.d.k.t = 1',
    '[a.b.c]\nz = 9\n[a]\nb.x = 1',
    '[a.b.c]\n[a]\nb.x = 1\n[a.b]',
    'a = {}\n[a.b]',
    'a = {b = 1}\na.c = 2',
    'a = {b = {c = 1}}\n[a.b.d]',
    'a = []\n[[a]]',
    'a = [{}]\n[[a]]',
    '[[a]]\nb = 1\n[[a]]\nb = 2\n[a.c]\nd = 3\n[[a.e]]\n[[a.e]]',
    '[[a]]\n[a]',
    '[a]\n[[a]]',
    '[[a.b]]\n[a]\nb.c = 1',
    '[[a]]\nb.c = 1\n[[a]]\nb.c = 2',
    '[[a]]\n[a.b]\n[a.b]',
    '[[a]]\n[a.b]\n[[a]]\n[a.b]',
    '[ a . "b" . \'c\' ]\nx = 1',
    '[a]]', '[[a]', '[ [a]]', '[a', '[]', '[[]]', '[a.]',
    '[a] x = 1', '[a]\n[a.b]\nc = 1\n[a]\n',
    # inline tables and arrays
    'a = {x = 1, y = {z = 2}, w.v = 3}',
    'a = {x.y = 1, x.z = 2}',
    'a = {x = 1, x = 2}',
    'a = {x = {}, x.y = 1}',
    'a = {,}', 'a = {x = 1,,}', 'a = {x = 1 y = 2}', 'a = {', 'a = {x}',
    'a = [1, "two", 3.0, [4], {five = 5}, true, 1979-05-27]',
    'a = [\n  1, # comment\n  2,\n]',
    'a = [[], [[]], [{}]]',
    'a = [,]', 'a = [1,,]', 'a = [1 2]', 'a = [', 'a = ]',
    # comments, whitespace and line ends
    '# only a comment\n\n   \n\t# another',
    'a = 1 # trailing\r\nb = 2\r\n',
    'a = 1\rb = 2',
    'a = 1 # ctl \x01',
    'a = 1 # del \x7f',
    'a = 1 # é 漢 😀',
    '',
    '\n\n',
    '  \t a = 1',
    'a = 1\x00',
]

# Accepted by TOML 1.1 only: tomllib (1.0) must refuse them and tomli (1.1) defines the result.
TOML_1_1 = [
    'a = {x = 1,}',
    'a = {\n  x = 1,\n  y = 2,\n}',
    'a = {\n  x = 1, # comment\n  # comment\n  y = {\n    z = 3\n  }\n}',
    'a = {x = 1\n, y = 2}',
    r'a = "\e[1m"',
    r'a = "\x41\x00\xff"',
    'a = """\\x41"""',
    'a = 07:32',
    'a = 1979-05-27T07:32',
    'a = 1979-05-27 07:32Z',
    'a = 1979-05-27T07:32-05:00',
    'a = [07:32, 1979-05-27t07:32z]',
]

# Refused by both versions, but close to the 1.1 additions.
INVALID_1_1 = [
    r'a = "\x4"', r'a = "\xg0"', "a = '\\e'x", 'a = {x = 1,,}', 'a = {,}', 'a = 07:3', 'a = 07:32.5',
    'a = 1979-05-27T07', 'a = 07:32:', 'a = {x = 1\ny = 2}',
]

OWN_CHOICES = [
    ("a = 340282366920938463463374607431768211456", {"a": {"type": "integer", "value": "overflow"}}),
    ("a = -170141183460469231731687303715884105729", {"a": {"type": "integer", "value": "-overflow"}}),
    ("a = 0x1_0000_0000_0000_0000_0000_0000_0000_0000", {"a": {"type": "integer", "value": "overflow"}}),
    ("a = 1990-12-31T23:59:60Z", {"a": {"type": "datetime", "value": "1990-12-31T23:59:60Z"}}),
    ("\ufeffa = 1", {"a": {"type": "integer", "value": "1"}}),
]


@pytest.mark.parametrize("doc", SHARED)
def test_shared_cases_match_tomllib(doc):
    if tomllib is not None:
        assert oracle(tomllib, doc)[0] == oracle(tomli, doc)[0], "case is not version-neutral"
    check(doc, TOML_1_0)


@pytest.mark.parametrize("doc", TOML_1_1)
def test_toml_1_1_additions(doc):
    if tomllib is not None:
        assert oracle(tomllib, doc)[0] == "error", "tomllib accepts it: not a 1.1 difference"
    check(doc, tomli)


@pytest.mark.parametrize("doc", INVALID_1_1)
def test_near_misses_of_the_1_1_additions_are_refused(doc):
    assert ours(doc)[0] == "error"
    assert oracle(tomli, doc)[0] == "error"


@pytest.mark.parametrize("doc,expected", OWN_CHOICES)
def test_own_choices(doc, expected):
    assert ours(doc) == ("ok", expected)


def test_invalid_utf8_is_refused():
    assert ours(b"a = \"\xff\"")[0] == "error"
    assert ours(b"a = \"\xed\xa0\x80\"")[0] == "error"  # an encoded surrogate
    assert ours(b"# \xc0\xaf")[0] == "error"  # overlong


def test_deep_nesting_is_refused_not_crashing():
    assert ours("a = " + "[" * 100000)[0] == "error"
    assert ours("a = " + "{b=" * 100000)[0] == "error"
    assert ours("[" + ".".join(["k"] * 100000) + "]")[0] == "error"
    assert ours("a = " + "[" * 100 + "]" * 100)[0] == "ok"


# ---- random documents: written in TOML 1.0 style, checked against tomllib ----

KEYS = ["a", "b", "key", "x-y", "_z", "1", "true", "é", "a b", "", "a.b", 'q"t', "back\\s", "tab\t"]
CHARS = list("abcXYZ 019_-.,=#[]{}'\"\\/\t\n") + ["é", "漢", "😀", "\x01", "\x1f", "\x7f", "\u2028"]


def rand_key(rng):
    k = rng.choice(KEYS)
    bare = k and all(c.isascii() and (c.isalnum() or c in "_-") for c in k)
    if bare and rng.random() < 0.7:
        return k
    if "'" not in k and "\t" not in k and rng.random() < 0.3:
        return f"'{k}'"
    return basic_quote(k, rng)


def basic_quote(s, rng):
    out = []
    for c in s:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c in "\b\t\n\f\r" and rng.random() < 0.8:
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[c])
        elif ord(c) < 0x20 or ord(c) == 0x7F or rng.random() < 0.1:
            out.append(f"\\u{ord(c):04x}" if ord(c) < 0x10000 and rng.random() < 0.5 else f"\\U{ord(c):08X}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def rand_string(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 12)))


def emit_string(s, rng):
    style = rng.random()
    plain = all(c == "\t" or (ord(c) >= 0x20 and ord(c) != 0x7F) for c in s)
    if style < 0.2 and plain and "'" not in s:
        return f"'{s}'"
    if style < 0.4 and "'" not in s and all(c in "\t\n" or (ord(c) >= 0x20 and ord(c) != 0x7F) for c in s):
        lead = "\n" if rng.random() < 0.5 else ""
        return f"'''{lead}{s}'''"
    if style < 0.6:
        body = []
        for c in s:
            if c == '"':
                body.append('\\"')
            elif c == "\\":
                body.append("\\\\")
            elif c == "\n":
                body.append("\n")
            elif ord(c) < 0x20 and c != "\t" or ord(c) == 0x7F:
                body.append(f"\\u{ord(c):04x}")
            else:
                body.append(c)
            if rng.random() < 0.05:
                body.append("\\\n   ")  # a line-ending backslash adds nothing
        lead = "\n" if rng.random() < 0.5 else ""
        return f'"""{lead}{"".join(body)}"""'
    return basic_quote(s, rng)


def with_underscores(digits, rng):
    if len(digits) < 2 or rng.random() < 0.6:
        return digits
    out = digits[0]
    for d in digits[1:]:
        if rng.random() < 0.3:
            out += "_"
        out += d
    return out


def rand_int(rng):
    bits = rng.choice([1, 4, 8, 31, 32, 63, 64, 65, 100, 127, 128])
    value = rng.getrandbits(bits)
    if rng.random() < 0.3 and value <= 2**127:
        value = -value
    if value >= 0 and rng.random() < 0.3:
        base, prefix, fmt = rng.choice([(16, "0x", "x"), (8, "0o", "o"), (2, "0b", "b")])
        digits = format(value, fmt)
        if base == 16 and rng.random() < 0.5:
            digits = digits.upper()
        return value, prefix + with_underscores(digits, rng)
    sign = "-" if value < 0 else ("+" if rng.random() < 0.2 else "")
    return value, sign + with_underscores(str(abs(value)), rng)


def rand_float(rng):
    r = rng.random()
    if r < 0.1:
        return rng.choice(["inf", "+inf", "-inf", "nan", "+nan", "-nan"])
    int_part = str(rng.randint(0, 10 ** rng.randint(0, 6)))
    text = with_underscores(int_part, rng)
    if rng.random() < 0.7:
        text += "." + with_underscores(str(rng.randint(0, 10**6)).zfill(rng.randint(1, 7)), rng)
    if rng.random() < 0.4 or "." not in text:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330)).zfill(rng.randint(1, 3))
    if rng.random() < 0.3:
        text = rng.choice("+-") + text
    return text


def rand_datetime(rng):
    y, mo = rng.randint(1, 9999), rng.randint(1, 12)
    d = rng.randint(1, 28)
    date = f"{y:04d}-{mo:02d}-{d:02d}"
    time = f"{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}"
    if rng.random() < 0.3:
        time += "." + str(rng.randint(0, 999999)).zfill(rng.randint(1, 6))
    offset = rng.choice(["Z", "z", "+05:30", "-07:00", "+00:00"])
    return rng.choice([date, time, f"{date}T{time}", f"{date} {time}", f"{date}t{time}{offset}", f"{date}T{time}{offset}"])


def rand_scalar(rng):
    r = rng.random()
    if r < 0.3:
        return emit_string(rand_string(rng), rng)
    if r < 0.55:
        return rand_int(rng)[1]
    if r < 0.75:
        return rand_float(rng)
    if r < 0.85:
        return rng.choice(["true", "false"])
    return rand_datetime(rng)


def rand_inline(rng, depth):
    r = rng.random()
    if depth > 3 or r < 0.7:
        return rand_scalar(rng)
    if r < 0.85:
        items = [rand_inline(rng, depth + 1) for _ in range(rng.randint(0, 4))]
        sep = rng.choice([", ", ",", " , ", ",\n  ", ", # c\n"])
        trail = "," if items and rng.random() < 0.3 else ""
        return "[" + sep.join(items) + trail + "]"
    keys = rng.sample(["a", "b", "c", "d.e", "\"f\""], rng.randint(0, 3))
    return "{" + ", ".join(f"{k} = {rand_inline(rng, depth + 1)}" for k in keys) + "}"


def rand_table(rng, depth):
    table = {}
    for _ in range(rng.randint(0, 5)):
        k = rand_key(rng)
        r = rng.random()
        if depth < 3 and r < 0.2:
            table[k] = ("table", rand_table(rng, depth + 1))
        elif depth < 3 and r < 0.3:
            table[k] = ("aot", [rand_table(rng, depth + 1) for _ in range(rng.randint(1, 3))])
        else:
            table[k] = ("value", rand_inline(rng, 0))
    return table


def logical(k):
    return TOML_1_0.loads(f"{k} = 1").popitem()[0]


def emit_table(table, path, rng, out):
    sections = []
    seen = set()
    for k, (kind, v) in table.items():
        name = logical(k)
        if name in seen:
            continue
        seen.add(name)
        space = rng.choice([" ", "", "\t", "  "])
        comment = rng.choice(["", "", " # note", "\t#"])
        if kind == "value":
            out.append(f"{k}{space}={space}{v}{comment}")
        elif kind == "table" and rng.random() < 0.3 and all(kd == "value" for kd, _ in v.values()):
            for kk, (_, vv) in v.items():
                if logical(kk) in {logical(x) for x in list(v)[: list(v).index(kk)]}:
                    continue
                out.append(f"{k}.{kk} = {vv}")
            if not v:
                out.append(f"{k} = {{}}")
        else:
            sections.append((k, kind, v))
    for k, kind, v in sections:
        full = path + [k]
        if kind == "table":
            only_subsections = v and all(kd == "aot" for kd, _ in v.values())
            if not only_subsections or rng.random() < 0.5:
                out.append(rng.choice(["", "\n"]) + "[" + ".".join(full) + "]")
            emit_table(v, full, rng, out)
        else:
            for element in v:
                out.append("[[" + " . ".join(full) + "]]")
                emit_table(element, full, rng, out)


def random_document(rng):
    out = []
    emit_table(rand_table(rng, 0), [], rng, out)
    return "\n".join(out) + rng.choice(["", "\n"])


def mutate(doc, rng):
    if not doc:
        return rng.choice(["=", "[", "a =", "\"", "{"])
    i = rng.randrange(len(doc))
    r = rng.random()
    if r < 0.4:
        return doc[:i] + doc[i + 1 :]
    if r < 0.8:
        return doc[:i] + rng.choice("[]{}=,.\"'\n #_e:-") + doc[i:]
    lines = doc.split("\n")
    j = rng.randrange(len(lines))
    lines.insert(j, lines[j])
    return "\n".join(lines)


def test_random_documents_match_tomllib():
    rng = random.Random(20261214)
    checked = 0
    for _ in range(300):
        doc = random_document(rng)
        status, _ = oracle(TOML_1_0, doc)
        assert status == "ok", f"generator wrote an invalid document:\n{doc}\n{oracle(TOML_1_0, doc)[1]}"
        check(doc, TOML_1_0)
        checked += 1
    assert checked == 300


def test_mutated_documents_match_tomli():
    # A mutation may land on syntax only TOML 1.1 accepts (such as dropping the seconds of a time),
    # so the 1.1 reader is the oracle here; where both Python readers agree it is also tomllib's answer.
    rng = random.Random(7)
    errors = 0
    for _ in range(400):
        doc = mutate(random_document(rng), rng)
        check(doc, tomli)
        errors += oracle(tomli, doc)[0] == "error"
    assert errors > 100  # the mutations really do exercise the error paths
