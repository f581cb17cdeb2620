/*
 * Loads the engine configuration: reads the file's bytes, requires UTF-8, parses the TOML, reads
 * the ConfigFile record, runs the checks in a fixed order and projects the result into the
 * effective ProxyConfig. Parse and read failures become TomlParse errors with credential text
 * masked, check failures become ConfigValidation errors, and file problems become Io errors.
 * load_engine_config wraps the whole path and turns any error into its text.
 */
#include "config/load.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unicode.h"
#include "config/projection.h"
#include "config/secret_mask.h"

namespace quorvane::config {
namespace {

constexpr const char* kLlmRemoved =
    "[llm] / [[llm.providers]] removed (plan 01). Use an external gateway (e.g. LiteLLM) for provider "
    "proxy/routing. quorvane owns search cache and distill only.";

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

Result<std::string, CoreError> read_file(const std::string& path) {
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return err(CoreError::io("file name contained an unexpected NUL byte"));
  // Reads with raw open and read calls until end of file, retrying reads interrupted by a signal
  // and closing the descriptor on every exit after a successful open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(CoreError::io(os_error(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(CoreError::io(os_error(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Detects invalid UTF-8 by round-tripping through the lossy conversion: any replaced byte makes
  // the result differ from the original.
  if (unicode::to_utf8_lossy(text) != text) return err(CoreError::io("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::optional<CoreError> validate_config_file(const ConfigFile& file) {
  auto fail = [](std::string m) { return CoreError::validation(std::move(m)); };
  // llm is refused before any other check whenever it is present, whatever its contents.
  if (file.llm) return fail(kLlmRemoved);
  for (const auto& e : file.proxy.upstreams)
    if (auto m = check_endpoint_entry(e)) return fail(std::move(*m));
  if (auto m = file.proxy.check_keys()) return fail(std::move(*m));
  if (auto m = file.proxy.check_sections()) return fail(std::move(*m));
  if (auto m = validate_named_contexts(file)) return fail(std::move(*m));
  return std::nullopt;
}

Result<LoadedConfig, CoreError> load_config_text(const std::string& text) {
  auto doc = toml::parse(text);
  if (!doc)
    return err(CoreError::toml_parse(
        mask_credential_lines(toml::render_error(text, doc.error().span, doc.error().message))));
  auto file = ConfigFile::deserialize(doc.value());
  if (!file) return err(CoreError::toml_parse(mask_configured_secrets(file.error().render(text), text, doc.value())));
  if (auto e = validate_config_file(file.value())) return err(std::move(*e));
  // Projection runs only after every check has passed, and the file as read is kept next to the
  // effective settings.
  LoadedConfig out{project_to_proxy(file.value()), std::move(file).value()};
  return out;
}

Result<LoadedConfig, std::string> load_engine_config(const std::optional<std::string>& path) {
  // A missing path is itself an error, and no default file is tried.
  if (!path) return err(std::string("config_toml is required"));
  const auto shown = unicode::to_utf8_lossy(*path);
  // The message shows the lossily converted path, since the raw bytes are not valid UTF-8.
  if (shown != *path) return err("config path is not utf-8: " + shown);
  auto text = read_file(*path);
  if (!text) return err(text.error().text());
  auto loaded = load_config_text(text.value());
  if (!loaded) return err(loaded.error().text());
  return std::move(loaded).value();
}

}  // namespace quorvane::config
