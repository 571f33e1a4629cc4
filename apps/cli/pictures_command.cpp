// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/cli/pictures_command.h"

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"
#include "apps/base/text_encoding.h"

namespace quarn_app {

// Lists the pictures of one directory on `out`, as JSON or text, and puts remarks on `err`, so
// that a script can read `out` alone. The directory is DIR when given, otherwise the configured
// one; if that does not exist yet, the run ends early with success. A single ListPictures result
// feeds the listing and the remarks after it.
int RunPictures(const PicturesCommand& command, const Configuration& config, std::ostream& out,
                std::ostream& err) {
  std::filesystem::path directory;
  if (command.directory) {
    directory = *command.directory;
    // Given but empty, as in `quarn pictures ""`, is refused and does not fall back to the
    // configured directory.
    if (directory.empty()) throw InputError("DIR: no directory given");
  } else {
    const std::optional<std::filesystem::path> configured = config.Directory("pictures");
    if (!configured) {
      throw InputError("no pictures directory: give DIR, or set HOME, XDG_DATA_HOME or pictures");
    }
    directory = *configured;
    std::error_code error;
    // Nothing received yet is no error.
    if (!std::filesystem::exists(directory, error)) {
      // Still valid JSON for a script, which empty output would not be.
      if (command.json) out << "[]\n";
      err << "quarn: no pictures yet: " << directory.string() << " does not exist\n";
      return kExitSuccess;
    }
  }
  const PictureListing listing = ListPictures(directory);
  out << (command.json ? ListingJson(listing) : ListingText(listing));
  if (listing.pictures.empty()) err << "quarn: no pictures in " << directory.string() << "\n";
  if (command.json) {
    // The array holds pictures; what could not be read is said beside it.
    for (const DamagedPicture& damaged : listing.damaged) {
      err << "quarn: " << EscapeControls(damaged.path.string() + ": " + damaged.reason) << "\n";
    }
  }
  if (!listing.unrecorded.empty()) {
    err << "quarn: " << listing.unrecorded.size() << " PNG file"
        << (listing.unrecorded.size() == 1 ? "" : "s") << " in " << directory.string()
        << " without a picture record, not listed (first: "
        << listing.unrecorded.front().filename().string() << ")\n";
  }
  return kExitSuccess;
}

}  // namespace quarn_app
