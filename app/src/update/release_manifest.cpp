/*
 * Reads an update server's JSON answer and decides whether it offers a version newer than the
 * running one. Fields are validated in a fixed order, and the first bad one decides the error. A
 * package comes either from the platforms object or, when that member is absent, from the top
 * level. The result is a failure, an empty optional for no newer version, or the details needed to
 * download and verify the package.
 */
#include "update/release_manifest.h"

#include "config/json.h"
#include "update/rfc3339.h"

namespace wordwhirl {
namespace {

UpdateFailure manifest_failure(std::string description) {
  return update_failure(UpdateFailureKind::Other, std::move(description));
}

// The text member `key`: none when absent or null, a failure when it is
// not text.
UpdateResult<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  // Three outcomes reach the caller: a failure for a wrong type, success without a value, and
  // success with text. Callers check ok() first, then decide whether a missing value matters.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) {
    return manifest_failure(std::string("invalid type for `") + key +
                            "` in the update manifest: expected text");
  }
  return std::optional<std::string>(found->get<std::string>());
}

// Only validates the date; its value is not passed on. Absent and null are accepted, while a
// number or malformed text is a failure that shows the offending value.
UpdateOutcome check_pub_date(const Json& manifest) {
  const auto found = manifest.find("pub_date");
  if (found == manifest.end() || found->is_null()) return std::nullopt;
  const std::string shown = found->is_string() ? found->get<std::string>() : json_compact(*found);
  if (found->is_string() && is_rfc3339_date_time(shown)) return std::nullopt;
  return manifest_failure("invalid value for `pub_date`: " + shown);
}

struct Package {
  std::string url;
  std::string signature;
};

// The package of a manifest without `platforms`.
UpdateResult<Package> top_level_package(const Json& manifest) {
  auto url = optional_text(manifest, "url");
  if (!url.ok()) return url.failure();
  if (!url.value()) return manifest_failure("the `url` field was not set on the updater response");
  auto signature = optional_text(manifest, "signature");
  if (!signature.ok()) return signature.failure();
  if (!signature.value())
    return manifest_failure("the `signature` field was not set on the updater response");
  return Package{std::move(*url.value()), std::move(*signature.value())};
}

// The order of keys is the order of preference: the first entry with both a text url and a text
// signature wins. Incomplete or wrongly typed entries are passed over rather than reported, so a
// later key can still match.
UpdateResult<Package> platform_package(const Json& platforms,
                                       const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const auto entry = platforms.find(key);
    if (entry == platforms.end() || !entry->is_object()) continue;
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url != entry->end() && url->is_string() && signature != entry->end() &&
        signature->is_string()) {
      return Package{url->get<std::string>(), signature->get<std::string>()};
    }
  }
  std::string tried;
  // Builds a list such as "`a`, `b`" for the message.
  for (const std::string& key : keys) tried += (tried.empty() ? "`" : ", `") + key + "`";
  return update_failure(
      UpdateFailureKind::NoPackageForPlatform,
      "the update manifest has no package for this platform (looked for " + tried + ")");
}

}  // namespace

UpdateResult<std::optional<UpdateInfo>> read_release_manifest(
    std::string_view body, const SemanticVersion& running,
    const std::vector<std::string>& platform_keys) {
  auto parsed = json_parse(body);
  if (!parsed) {
    // Reported as Network, so the user reads that the server couldn't be reached, not that the
    // update is broken.
    return update_failure(UpdateFailureKind::Network,
                          "the update server's answer is not JSON: " + parsed.error());
  }
  const Json& manifest = parsed.value();
  if (!manifest.is_object()) return manifest_failure("the update manifest is not a JSON object");
  auto version_text = optional_text(manifest, "version");
  if (!version_text.ok()) return version_text.failure();
  if (!version_text.value())
    return manifest_failure("the `version` field was not set on the updater response");
  auto version = parse_semantic_version(*version_text.value());
  if (!version)
    return manifest_failure("invalid `version` in the update manifest: " + version.error());
  auto notes = optional_text(manifest, "notes");
  if (!notes.ok()) return notes.failure();
  if (auto bad_date = check_pub_date(manifest)) return *bad_date;

  const auto platforms = manifest.find("platforms");
  // Presence alone selects this form; a null platforms member therefore fails the type check below
  // instead of falling back to the top level.
  const bool per_platform = platforms != manifest.end();
  if (per_platform && !platforms->is_object())
    return manifest_failure("invalid type for `platforms`: expected an object");
  std::optional<Package> top_level;
  // Checked before the versions are compared, so a top-level manifest lacking url or signature
  // fails even when there is nothing newer. A missing platform entry, by contrast, is reported
  // only for a newer version.
  if (!per_platform) {
    auto package = top_level_package(manifest);
    if (!package.ok()) return package.failure();
    top_level = std::move(package.value());
  }
  // An equal or older version is a success without an update, so downgrades are not offered.
  if (version.value() <= running) return std::optional<UpdateInfo>{};

  // top_level is set whenever per_platform is false, so the dereference always has a value.
  auto package = per_platform ? platform_package(*platforms, platform_keys)
                              : UpdateResult<Package>(*top_level);
  if (!package.ok()) return package.failure();
  // The signature is carried along as text and is not verified here; notes may be empty.
  return std::optional<UpdateInfo>(
      UpdateInfo{std::move(*version_text.value()), std::move(notes.value()),
                 std::move(package.value().url), std::move(package.value().signature)});
}

}  // namespace wordwhirl
