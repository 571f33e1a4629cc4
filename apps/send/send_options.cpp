#include "apps/send/send_options.h"

#include <CLI/CLI.hpp>

#include "apps/base/errors.h"

namespace quarn_app {

struct SendCommandLine::Values {
  CLI::App* app = nullptr;
  SendCommand command;
  int width = 0;
  std::string fit = "width";
  int rows = 0;
  bool auto_level = true;
  std::string dither = "fs";
  bool no_dither = false;
  std::string mark = "all";
  bool mark_controls = false;
  std::string output, preview;
  CLI::Option* fit_option = nullptr;
  CLI::Option* rows_option = nullptr;
  CLI::Option* auto_level_option = nullptr;
  CLI::Option* dither_option = nullptr;
  CLI::Option* output_option = nullptr;
  CLI::Option* preview_option = nullptr;
};

SendCommandLine::SendCommandLine(CLI::App& command) : values_(std::make_unique<Values>()) {
  Values& v = *values_;
  PictureOptions& picture = v.command.options.picture;
  ToneOptions& tone = picture.tone;
  CLI::App* app = &command;
  v.app = app;
  app->add_option("image", v.command.image, "Image file (-: standard input)")
      ->required()
      ->type_name("FILE");
  app->add_option("--width", v.width,
                  "Picture width in pixels (default: the widest the image fills)")
      ->check(CLI::IsMember({56, 112, 168, 224}).description(""))
      ->type_name("56|112|168|224");
  v.fit_option = app->add_option("--fit", v.fit,
                                 "width: rows follow the image's shape; crop: exactly --rows, "
                                 "cut to the middle; pad: exactly --rows, the whole image on black")
                     ->check(CLI::IsMember({"width", "crop", "pad"}).description(""))
                     ->type_name("width|crop|pad")
                     ->capture_default_str();
  v.rows_option =
      app->add_option("--rows", v.rows, "Rows of the picture, with --fit crop (the default) or pad")
          ->check(CLI::PositiveNumber.description(""))
          ->type_name("ROWS");
  app->add_option("--max-rows", picture.max_rows, "Refuse a picture of more rows")
      ->check(CLI::PositiveNumber.description(""))
      ->type_name("ROWS")
      ->capture_default_str();
  v.auto_level_option = app->add_flag(
      "--auto-level,!--no-auto-level", v.auto_level,
      "Stretch the tones between the darkest and brightest 0.5 % to black and white, or leave "
      "them (default: level only a picture whose tones span little of the range)");
  app->add_option("--gamma", tone.gamma, "Gamma, above 1 brightens the middle tones")
      ->check(CLI::Range(0.1, 10.0).description(""))
      ->type_name("GAMMA")
      ->capture_default_str();
  app->add_option("--contrast", tone.contrast, "Contrast, -100 to 100")
      ->check(CLI::Range(-100.0, 100.0).description(""))
      ->type_name("PERCENT")
      ->capture_default_str();
  app->add_option("--brightness", tone.brightness, "Brightness, -100 to 100")
      ->check(CLI::Range(-100.0, 100.0).description(""))
      ->type_name("PERCENT")
      ->capture_default_str();
  v.dither_option =
      app->add_option("--dither", v.dither,
                      "fs: serpentine Floyd-Steinberg; atkinson; ordered: 8 x 8 Bayer; none")
          ->check(CLI::IsMember({"fs", "atkinson", "ordered", "none"}).description(""))
          ->type_name("fs|atkinson|ordered|none")
          ->capture_default_str();
  app->add_flag("--no-dither", v.no_dither, "Same as --dither none")->group("");
  app->add_option("--mark", v.mark,
                  "all: bit 7 on every control value and DEL; nul-cr-lf: only on NUL, LF, CR")
      ->check(CLI::IsMember({"all", "nul-cr-lf"}).description(""))
      ->type_name("all|nul-cr-lf")
      ->capture_default_str();
  app->add_flag("--mark-controls", v.mark_controls, "Same as --mark all")->group("");
  app->add_option("--baud", v.command.baud,
                  "Link speed for the transfer time reported on standard error")
      ->check(CLI::Range(1, 100000000).description(""))
      ->type_name("BAUD")
      ->capture_default_str();
  v.preview_option = app->add_option("--preview", v.preview,
                                     "Write the picture as PNG, as the receiver will save it")
                         ->type_name("FILE");
  v.output_option = app->add_option("-o,--output", v.output, "Write the transfer to this file")
                        ->type_name("FILE");
}

SendCommandLine::~SendCommandLine() = default;

CLI::App* SendCommandLine::app() const { return values_->app; }

bool SendCommandLine::parsed() const { return values_->app->parsed(); }

SendCommand SendCommandLine::Command() const {
  const Values& v = *values_;
  SendCommand command = v.command;
  PictureOptions& picture = command.options.picture;
  picture.width = v.width;
  const bool rows_given = v.rows_option->count() > 0;
  if (v.fit_option->count() == 0) {
    picture.fit = rows_given ? Fit::kCrop : Fit::kWidth;
  } else {
    picture.fit = v.fit == "crop" ? Fit::kCrop : v.fit == "pad" ? Fit::kPad : Fit::kWidth;
  }
  if (picture.fit == Fit::kWidth && rows_given) {
    throw InputError(
        "--rows: goes with --fit crop or --fit pad; with --fit width the rows follow "
        "from the image");
  }
  if (picture.fit != Fit::kWidth && !rows_given) {
    throw InputError("--fit " + v.fit + ": needs --rows N");
  }
  picture.rows = v.rows;
  if (v.auto_level_option->count() > 0) {
    picture.tone.level = v.auto_level ? LevelMode::kStretch : LevelMode::kOff;
  }
  if (v.no_dither && v.dither_option->count() > 0 && v.dither != "none") {
    throw InputError("--no-dither: conflicts with --dither " + v.dither);
  }
  const std::string dither = v.no_dither ? "none" : v.dither;
  picture.dither = dither == "atkinson"  ? DitherMethod::kAtkinson
                   : dither == "ordered" ? DitherMethod::kOrdered
                   : dither == "none"    ? DitherMethod::kNone
                                         : DitherMethod::kFloydSteinberg;
  command.options.marking = v.mark == "nul-cr-lf" && !v.mark_controls
                                ? ControlMarking::kLineBreaks
                                : ControlMarking::kAllControls;
  if (v.output_option->count() > 0) command.output = v.output;
  if (v.preview_option->count() > 0) command.preview = v.preview;
  return command;
}

}  // namespace quarn_app
