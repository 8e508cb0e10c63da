// The sync section of settings.json.

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "owlery/settings_json.hpp"
#include "util/fd.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

using Json = nlohmann::ordered_json;

struct StateName {
  SyncState state;
  std::string_view name;
};

constexpr std::array kStateNames{
    StateName{SyncState::Unset, "unset"},       StateName{SyncState::Enabled, "enabled"},
    StateName{SyncState::Declined, "declined"}, StateName{SyncState::RemindLater, "remind-later"},
    StateName{SyncState::Failing, "failing"},
};

// The fields of the record in file order, each with how it is read from and
// written to its JSON value. Reading returns false on a value of the wrong
// type or out of range.
struct Field {
  std::string_view key;
  bool (*read)(const Json& value, SyncSettings& into);
  Json (*write)(const SyncSettings& from);
};

template <std::optional<std::string> SyncSettings::*Member>
constexpr Field optional_text(std::string_view key) {
  return {
      key,
      [](const Json& value, SyncSettings& into) {
        if (value.is_null()) {
          into.*Member = std::nullopt;
        } else if (value.is_string()) {
          into.*Member = value.get<std::string>();
        } else {
          return false;
        }
        return true;
      },
      [](const SyncSettings& from) { return from.*Member ? Json(*(from.*Member)) : Json(nullptr); },
  };
}

template <std::uint32_t SyncSettings::*Member>
constexpr Field counter(std::string_view key) {
  return {
      key,
      [](const Json& value, SyncSettings& into) {
        // Integers only: a fraction or an exponent makes the parser give a
        // float, which is refused like a negative or too large count. "-0"
        // is the one signed integer that is in range.
        std::uint64_t count = 0;
        if (value.is_number_unsigned()) {
          count = value.get<std::uint64_t>();
        } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
          count = 0;
        } else {
          return false;
        }
        if (count > std::numeric_limits<std::uint32_t>::max()) return false;
        into.*Member = static_cast<std::uint32_t>(count);
        return true;
      },
      [](const SyncSettings& from) { return Json(from.*Member); },
  };
}

constexpr Field state_field{
    "state",
    [](const Json& value, SyncSettings& into) {
      if (!value.is_string()) return false;
      const auto state = parse_sync_state(value.get_ref<const std::string&>());
      if (!state) return false;
      into.state = *state;
      return true;
    },
    [](const SyncSettings& from) { return Json(std::string(sync_state_name(from.state))); },
};

constexpr std::array kFields{
    state_field,
    optional_text<&SyncSettings::remote_url>("remote_url"),
    optional_text<&SyncSettings::last_prompted_ts>("last_prompted_ts"),
    optional_text<&SyncSettings::remind_after_ts>("remind_after_ts"),
    optional_text<&SyncSettings::acked_ts>("acked_ts"),
    counter<&SyncSettings::consecutive_failures>("consecutive_failures"),
    counter<&SyncSettings::recovered_aborts>("recovered_aborts"),
    optional_text<&SyncSettings::last_failure_ts>("last_failure_ts"),
    optional_text<&SyncSettings::last_failure_reason>("last_failure_reason"),
    optional_text<&SyncSettings::next_retry_after_ts>("next_retry_after_ts"),
};

// The bytes as one JSON document, or std::nullopt. Bytes the JSON library
// would misread (a byte-order mark, a NUL byte) or could not handle safely
// (see kMaxJsonNesting) are not JSON; numbers beyond a double, which it
// would refuse, are.
std::optional<Json> parse_document(std::string_view bytes) {
  if (!detail::is_json_text_to_parse(bytes)) return std::nullopt;
  Json document = Json::parse(detail::numbers_the_parser_holds(bytes), nullptr,
                              /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// The record from the "sync" value; std::nullopt when any rule is broken.
std::optional<SyncSettings> to_record(const Json& sync) {
  SyncSettings record;
  if (sync.is_object()) {
    for (const Field& field : kFields) {
      const auto found = sync.find(field.key);
      if (found != sync.end() && !field.read(*found, record)) return std::nullopt;
    }
    return record;
  }
  if (sync.is_array()) {
    // The values in field order; missing trailing values keep their defaults.
    if (sync.size() > kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < sync.size(); ++i) {
      if (!kFields[i].read(sync[i], record)) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

// As many links as Linux follows in one path walk.
constexpr int kMaxLinkHops = 40;

// The file that `path` leads to once every link on the way is followed. A
// settings.json kept as a link (into a dotfiles repository, say) must stay a
// link, and the file it leads to is the one that gets the change; a dangling
// link leads to the file it names. Only the settings file is written this
// way: the store's other files live in worktrees whose content can come from
// a remote, and a link there must not steer a write outside the home.
std::expected<std::filesystem::path, IoError> link_destination(std::filesystem::path path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return std::unexpected(IoError(ec, "cannot read the link " + normalize_path(path)));
    // A relative target is relative to the directory that holds the link.
    path = next.is_absolute() ? std::move(next) : path.parent_path() / next;
  }
  return std::unexpected(
      IoError::from_errno(ELOOP, "more than " + std::to_string(kMaxLinkHops) +
                                     " links on the way to " + normalize_path(path)));
}

Json to_json(const SyncSettings& settings) {
  Json sync = Json::object();
  for (const Field& field : kFields) sync[std::string(field.key)] = field.write(settings);
  return sync;
}

// The record that a file of these bytes holds: the default record when the
// top level has no "sync"; std::nullopt when the bytes are not a JSON object
// the store reads, or their "sync" is not a readable record.
std::optional<SyncSettings> stored_record(std::string_view bytes) {
  const auto document = parse_document(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  const auto sync = document->find("sync");
  if (sync == document->end()) return SyncSettings{};
  return to_record(*sync);
}

// Writes the record into the file at `path`, whose content was `existing`
// (std::nullopt: no file).
std::expected<void, IoError> write_settings(const std::filesystem::path& path,
                                            std::optional<std::string_view> existing,
                                            const SyncSettings& settings) {
  auto text = detail::render_settings_file(existing, settings);
  if (!text) return std::unexpected(text.error());
  // Every sync that succeeds records its success; on a healthy record that
  // changes no byte, and the synced write (two fsyncs' worth of waiting on a
  // busy disk) would be the slowest step the store adds to a payload commit.
  if (existing && *existing == *text) return {};

  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const auto destination = link_destination(path);
  if (!destination) return std::unexpected(destination.error());
  return write_atomic(*destination, *text);
}

// Whether a key token, once its escapes are decoded, is "sync".
bool is_sync_key(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) return token == R"("sync")";
  const Json key = Json::parse(token, nullptr, /*allow_exceptions=*/false);
  return key.is_string() && key.get_ref<const std::string&>() == "sync";
}

}  // namespace

std::string_view sync_state_name(SyncState state) noexcept {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view name) noexcept {
  for (const auto& [state, n] : kStateNames) {
    if (n == name) return state;
  }
  return std::nullopt;
}

namespace detail {

SyncSettings parse_sync_settings(std::string_view file_bytes) {
  return stored_record(file_bytes).value_or(SyncSettings{});
}

std::expected<std::string, IoError> render_settings_file(std::optional<std::string_view> existing,
                                                         const SyncSettings& settings) {
  if (existing) {
    const auto parsed = parse_document(*existing);
    if (!parsed || !parsed->is_object()) {
      return std::unexpected(
          IoError::invalid_data("settings.json is not a JSON object in UTF-8; not overwriting the "
                                "other tool's settings"));
    }
  }
  std::string sync;
  try {
    sync = to_json(settings).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(
        IoError::invalid_data(std::string("cannot render settings: ") + e.what()));
  }

  std::string text = "{";
  bool placed = false;
  const auto append_member = [&text](std::string_view key, std::string_view value) {
    text.append(text.size() == 1 ? "\n  " : ",\n  ").append(key).append(": ");
    append_pretty_json(text, value, 1);
  };
  for (const MemberText& member : existing ? object_members(*existing) : std::vector<MemberText>{}) {
    if (!is_sync_key(member.key)) {
      append_member(member.key, member.value);
    } else if (!placed) {
      // The reader takes the last "sync" it finds: the record takes the
      // place of the first and the others are left out, so that the text
      // reads back as the record.
      append_member(member.key, sync);
      placed = true;
    }
  }
  if (!placed) append_member(R"("sync")", sync);
  return text.append("\n}");
}

}  // namespace detail

SyncSettings load_sync_settings() {
  const auto bytes = detail::read_file(settings_path());
  return bytes ? detail::parse_sync_settings(*bytes) : SyncSettings{};
}

namespace {

// Why a "sync" value that is there is not a record the store reads, in the
// words a person can act on.
std::string why_unreadable(const Json& sync) {
  if (!sync.is_object() && !sync.is_array()) {
    return std::string("\"sync\" is ") + sync.type_name() + ", not an object";
  }
  if (sync.is_object()) {
    const auto state = sync.find("state");
    if (state != sync.end() && state->is_string() &&
        !parse_sync_state(state->get_ref<const std::string&>())) {
      return "state " + state->dump(-1, ' ', false, Json::error_handler_t::replace) +
             " is not one this version knows (a newer tool wrote it?)";
    }
    for (const Field& field : kFields) {
      const auto found = sync.find(field.key);
      SyncSettings ignored;
      if (found != sync.end() && !field.read(*found, ignored)) {
        return "\"sync\" member " + std::string(field.key) + " holds a value this version cannot read";
      }
    }
  }
  return "\"sync\" is not a record this version reads";
}

}  // namespace

std::expected<SyncSettings, SettingsProblem> read_sync_settings(const std::filesystem::path& home) {
  const auto bytes = detail::read_file(home / "settings.json");
  if (!bytes) {
    if (bytes.error().code() == std::errc::no_such_file_or_directory) return SyncSettings{};
    return std::unexpected(SettingsProblem{SettingsProblem::Kind::CannotRead, bytes.error(),
                                           "cannot be read: " + bytes.error().message()});
  }
  const auto document = parse_document(*bytes);
  if (!document || !document->is_object()) {
    return std::unexpected(SettingsProblem{
        SettingsProblem::Kind::NotAnObject, IoError(),
        bytes->empty() ? std::string("is empty, not a JSON object")
                       : std::string("is not a JSON object in UTF-8 (cut short?)")});
  }
  const auto sync = document->find("sync");
  if (sync == document->end()) return SyncSettings{};
  // The reader takes the last "sync" member, as load_sync_settings() does.
  if (auto record = stored_record(*bytes)) return std::move(*record);
  return std::unexpected(
      SettingsProblem{SettingsProblem::Kind::SyncUnreadable, IoError(), why_unreadable(*sync)});
}

std::expected<void, IoError> save_sync_settings(const SyncSettings& settings) {
  const std::filesystem::path path = settings_path();
  const auto bytes = detail::read_file(path);
  if (!bytes && bytes.error().code() != std::errc::no_such_file_or_directory) {
    return std::unexpected(bytes.error());  // there is a file, but we cannot see its members
  }
  return write_settings(path, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt,
                        settings);
}

namespace detail {

std::expected<bool, IoError> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
  const std::filesystem::path path = settings_path();
  const auto bytes = read_file(path);
  if (!bytes && bytes.error().code() != std::errc::no_such_file_or_directory) {
    return std::unexpected(bytes.error());
  }
  SyncSettings record;
  if (bytes) {
    auto found = stored_record(*bytes);
    if (!found) return false;
    record = std::move(*found);
  }
  change(record);
  if (auto written =
          write_settings(path, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt,
                         record);
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace detail
}  // namespace kiv
