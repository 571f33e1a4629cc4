// SPDX-License-Identifier: GPL-3.0-or-later
// One receiving PC: DOS with drive C: on a host directory, the planar adapter in
// QJ's mode, QJ resident, and QUARN started from its program file so that it
// registers. The session then plays QJ's part of a transfer: a start call, then
// one line call for every received line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/planar_adapter.h"
#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"
#include "qj/qj_host.h"

namespace quarn_app {

inline constexpr char kDefaultProgramPath[] = "C:\\QJ\\QUARN.EXE";
inline constexpr int kPictureTopScanLine = 112;
inline constexpr uint8_t kTerminator = 0x0D;  // QJ ends every delivered line with CR

// The rows a spool file of `bytes` holds at `width` pixels, a part row
// counted as one (QUARN draws it); 0 while no width is held.
int SpoolRows(uintmax_t bytes, int width);

struct ReceiveOptions {
  std::filesystem::path drive;  // mounted as C:; must exist
  std::string program_path = kDefaultProgramPath;
  int scan_lines = 480;  // 480 or 350
  qj::StationFields stations;
  // Rows a picture may grow to; a row line beyond them is not delivered.
  int max_rows = kDefaultMaxPictureRows;
};

// QUARN's start-up as QJ saw it.
struct StartupRecord {
  std::vector<qj::MultiplexCall> multiplex_calls;
  std::array<uint8_t, qj::kRegistrationBlockBytes> registration_block{};
  uint16_t kept_paragraphs = 0;
  uint8_t exit_code = 0;
};

// One call into the plug-in.
struct CallRecord {
  enum class Entry { kStart, kLine };
  Entry entry;
  std::span<const uint8_t> line;  // the delivered line with its terminator; empty for kStart
  uint8_t bl;                     // PluginStatus as returned
  std::vector<qj::SentText> sent;
};

// A picture QUARN finished with "eop": its own area of the screen.
struct FinishedPicture {
  uint64_t number;        // from 1, in the order of their "eop" lines
  int width;              // pixels: RowBytes * 4
  int rows;               // rows of the spool file when it ended
  int received_rows = 0;  // of those, the rows this session stored
  std::string peer_station;
  // Width by the rows the screen shows of it, from scan line 112; empty when
  // rows is 0.
  RgbImage image;
};

// What one line call did, as the tool can tell from the line's keyword, QUARN's
// width and the spool file's size before and after.
struct LineReport {
  enum class Kind {
    kWidth,    // "sop1" to "sop4"
    kEnd,      // "eop"
    kRow,      // a row line while a width is held
    kIgnored,  // a row line while no width is held: QUARN drops it
  };
  Kind kind = Kind::kIgnored;
  int width = 0;                // pixels after the call; 0 while none is held
  bool opened_picture = false;  // a width keyword while no picture was open
  bool began_after_end =
      false;  // a row line after "eop", with the width held, started a new spool file
  bool row_expected = false;  // a non-empty row line: QUARN appends one row
  bool row_stored = false;    // the spool file grew
  bool row_dropped = false;   // a row beyond max_rows: not delivered, the picture keeps its rows
  uintmax_t spool_bytes = 0;  // the spool file's size after the call
};

class ReceiveSession {
 public:
  // Builds the PC and starts QUARN; throws Failure when QUARN does not register,
  // InputError when the program path is not on drive C: or its directory cannot
  // be made there.
  explicit ReceiveSession(const ReceiveOptions& options);
  ~ReceiveSession();
  ReceiveSession(const ReceiveSession&) = delete;
  ReceiveSession& operator=(const ReceiveSession&) = delete;

  // Each text QUARN hands QJ to send, as it is handed over. The sinks run inside
  // or right after a call into the plug-in and must not throw; one that does
  // loses its text and the failure is kept (sink_failure) so the caller can
  // end the session.
  void OnSend(std::function<void(std::span<const uint8_t>)> sink);
  // Each finished picture, after the call of its "eop" has returned.
  void OnPicture(std::function<void(const FinishedPicture&)> sink);
  // Each call into the plug-in, after it has returned.
  void OnCall(std::function<void(const CallRecord&)> sink);
  // The machine's trace inside the calls from now on (nullptr: off); the
  // machine is handed over to read what the event leaves implicit.
  void OnMachineEvent(std::function<void(const pc::Machine&, const pc::TraceEvent&)> sink);

  const StartupRecord& startup() const;

  // QJ's start call; returns BL.
  uint8_t StartTransfer();
  // QJ's line call for one received line (at most 254 bytes, without line end);
  // the terminating CR is added. Returns BL. A row line while the spool file
  // holds max_rows rows is dropped without a call (last_line says so); the
  // keywords still go through, so the picture ends as it was received.
  uint8_t DeliverLine(std::span<const uint8_t> line);

  // What the last DeliverLine did.
  const LineReport& last_line() const;
  // The first exception a sink threw, or empty.
  const std::string& sink_failure() const;

  uint64_t lines() const;
  uint64_t pictures() const;
  // Rows QUARN stored: row lines after which its spool file had grown.
  uint64_t rows() const;

  const ega::PlanarAdapter& adapter() const;
  // The visible screen, 640 pixels by the mode's scan lines.
  RgbImage Screen() const;
  // The four planes, plane 0 first, 64 KB each.
  std::vector<uint8_t> Planes() const;
  // Where QUARN's spool file lies on the host, once a start call has named it.
  std::optional<std::filesystem::path> SpoolFile() const;
  // Where it will lie: beside the program file, known before the first start call.
  std::optional<std::filesystem::path> ExpectedSpoolFile() const;
  // Its size now; 0 when it does not exist.
  uintmax_t SpoolBytes() const;
  // QUARN's width in pixels (RowBytes * 4), 0 while none is held.
  int width() const;
  // The width the picture on the screen was last drawn at: every row line
  // redraws the spool file's rows at the width held, and a width keyword after
  // the last row line changes width() but not the picture. width() while
  // nothing has been drawn since the start call or the last "eop".
  int drawn_width() const;
  // Rows this session stored into the spool file since it was last removed.
  int received_rows() const;
  // The scan lines below the picture's top: the rows the screen can show.
  int visible_rows() const;
  int max_rows() const;

  // Takes what the PC holds now, to which PutBack returns it: memory, planes,
  // the adapter's and the processor's registers, DOS's current process and the
  // files open. A SessionPool takes it once QUARN has started.
  void Keep();
  // Puts the PC back as Keep took it and the session as it was made, with
  // `stations` as QJ's station fields: no sinks, nothing counted, no spool file
  // named. The drive must hold what it held at Keep. False, and nothing put
  // back, when the session was not kept or a file it did not have is open.
  bool PutBack(const qj::StationFields& stations);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sessions kept from one receive to the next, each put back as it was made
// before it is used again: where receives are many and short (a fuzz target),
// making the PC costs more than the receive. One per drive, program path,
// screen and row limit; the stations may differ.
class SessionPool {
 public:
  SessionPool();
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // A kept session for `options`, put back, else one made now (throwing as
  // ReceiveSession's constructor does) and kept.
  ReceiveSession& Take(const ReceiveOptions& options);
  // Forgets every session (their drives are to be made afresh).
  void Clear();
  // Sessions made so far, and those kept now.
  uint64_t made() const { return made_; }
  size_t kept() const;

 private:
  struct Kept;
  std::vector<Kept> kept_;
  uint64_t made_ = 0;
};

}  // namespace quarn_app
