#include "announce/version_block.h"

#include <fmt/format.h>

namespace kivo {

namespace {

// The block's fields, then `prose` with {old} and {new} in it.
std::string render_block(const SemVer& old_version, const SemVer& new_version,
                         const Changelog& changelog, std::string_view prose) {
  auto date_or_unknown = [&](const SemVer& v) { return changelog.date_of(v).value_or("unknown"); };
  return fmt::format(
      fmt::runtime("<zor-version-changelog>\n"
                   "<old>{old}</old>\n"
                   "<new>{new}</new>\n"
                   "<old_date>{old_date}</old_date>\n"
                   "<new_date>{new_date}</new_date>\n"
                   "<step_count>{step_count}</step_count>\n"
                   "<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>\n" +
                   std::string(prose) + "</zor-version-changelog>"),
      fmt::arg("old", old_version.text()), fmt::arg("new", new_version.text()),
      fmt::arg("old_date", date_or_unknown(old_version)),
      fmt::arg("new_date", date_or_unknown(new_version)),
      fmt::arg("step_count", changelog.step_count(old_version, new_version)));
}

}  // namespace

std::string render_version_block(const SemVer& old_version, const SemVer& new_version,
                                 const Changelog& changelog) {
  return render_block(
      old_version, new_version, changelog,
      "The kivo plugin was updated from version {old} to version {new}. Before you go on, ask "
      "the user whether they want to hear what changed, offering exactly these options: "
      "\"Yes, full changelog\", \"Yes, highlights only\", \"Skip\".\n"
      "For either yes, read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and summarise the entries above "
      "version {old} up to and including version {new}: every change for \"Yes, full "
      "changelog\", only the most important ones for \"Yes, highlights only\".\n"
      "For \"Skip\", continue without it.\n");
}

std::string render_session_block(const SemVer& old_version, const SemVer& new_version,
                                 const Changelog& changelog) {
  return render_block(
      old_version, new_version, changelog,
      "The kivo plugin was updated from version {old} to version {new}. The user has been shown "
      "this on screen, with the first lines of the new entries, and can read them again with "
      "/kivo:changelog. Nothing needs doing about it; if the user asks what changed, the "
      "entries follow.\n");
}

std::string version_change_body(const SemVer& old_version, const SemVer& new_version,
                                const std::optional<std::filesystem::path>& plugin_root,
                                Diagnostics& err) {
  return render_version_block(old_version, new_version, Changelog::load(plugin_root, err));
}

}  // namespace kivo
