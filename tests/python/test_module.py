"""Import surface of the module: registration, shared class settings and result classes."""
import weakref

import pytest

import quorvane

ENTRY_CLASSES = ["Engine"]
RESULT_CLASSES = ["PyQueryResponse", "PySearchResult"]


def test_all_lists_classes_in_registration_order_and_nothing_else():
    names = quorvane.__all__
    assert names.index("Engine") < names.index("PyQueryResponse") < names.index("PySearchResult")
    assert quorvane.__doc__ == ""
    public = [n for n in dir(quorvane) if not n.startswith("__")]
    assert sorted(public) == sorted(names)
    for name in names:
        cls = getattr(quorvane, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "builtins"
        assert cls.__name__ == name and cls.__qualname__ == name


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError, match=name):
        getattr(quorvane, name)()
    assert getattr(quorvane, name).__doc__ is None


@pytest.mark.parametrize("name", ENTRY_CLASSES + RESULT_CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(quorvane, name),), {})


def test_engine_documentation_and_signatures():
    E = quorvane.Engine
    assert E.__doc__ == "In-process query-core cache. Always `await query()`."
    assert E.__text_signature__ == (
        "(config=None, persist_path=None, ttl=None, stale_ttl=None, context=None, semantic=None, threshold=None, "
        "max_entries=None, max_memory=None, memory_fraction=None, dashboard_listen=None)"
    )

