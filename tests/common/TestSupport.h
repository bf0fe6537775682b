// Helpers shared by every test suite: scratch folders, generated fixtures, child processes.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace tarvix_test {

// The bound of every wait for a state that must come: generous enough for a machine whose
// processors are five times over-committed (the wait ends as soon as the state comes).
inline constexpr std::chrono::seconds kStateWait{120};

// Every wait of the tests for a state goes through one of these two, so that it ends: past its
// limit the running test fails, saying what it waited for and what it saw.
//
// Each failure names the line of the wait that gave up.
//
// waitFor() looks at `reached` until it answers true, running `turn` between looks (a short
// sleep when empty; the event loop's turn in Qt tests, see EventWait.h).  Past `limit` the
// running test fails with "waited N s for <awaited>; saw: <seen()>" and it returns false, so
// that the test stops there (ASSERT_TRUE(waitFor(...))).  `seen` runs on the waiting thread.
using Seen = std::function<std::string()>;
bool waitFor(const std::string& awaited, const std::function<bool()>& reached, const Seen& seen = {},
             std::chrono::milliseconds limit = kStateWait, const std::function<void()>& turn = {},
             const std::source_location& where = std::source_location::current());

// Fails the running test as a wait that gave up does: "waited N s for <awaited>; saw: <seen()>",
// at `where` (for waits of other shapes, such as a modal window's loop).
void failWait(const std::string& awaited, std::chrono::milliseconds limit, const Seen& seen,
              const std::source_location& where = std::source_location::current());

// For a call that blocks until its state comes and cannot be given up (a thread's join, a
// pool's wait, a semaphore): runs `call` and returns when it does.  Past `limit` the running
// test fails with "waited N s for <awaited>; saw: <seen()>" and, as the call would never return,
// the process ends with status 1.  `seen` then runs on another thread while the call blocks:
// it may read only what is safe to read from there (atomics).
void blockingWait(const std::string& awaited, const std::function<void()>& call, const Seen& seen = {},
                  std::chrono::milliseconds limit = kStateWait,
                  const std::source_location& where = std::source_location::current());

// A fresh empty folder for the running test, removed by nothing (lives under the build tree).
std::string scratchDir();

// The folder where generated fixtures are cached across test processes ($TARVIX_FIXTURES).
std::string fixturesDir();

// Gives this process a home folder of its own, empty at first, so that the user defaults and
// folders one test changes are never read by another test running beside it; its temporary
// and runtime folders ($TMPDIR, $XDG_RUNTIME_DIR, and the editor's own $TARVIX_TEMPORARY_DIR) lie
// in that home too, so that what the code under test or Qt keeps there (a recording, a stand-in
// for the settings) stays in the scratch area; the camera ($TARVIX_CAPTURE_DEVICE) is a path
// there where nothing stands, so that no test reaches the machine's own.  The caches of fonts and GL shaders stay where they were.  Every test process calls it
// as it starts (TestSupport.cpp); later calls do nothing.
void homeOfThisProcess();

// This process as the system sees it, read from its own entries (/proc/self, read only), the
// one place of the system the tests look at: the running test program's path, its threads (-1
// when unknown), and its descriptors open on the file at `path` (links followed).
std::string thisProgram();
long threadsOfThisProcess();
long openingsOfThisProcess(const std::string& path);

// Runs the running test again, alone, in a fresh child process of this test program (which
// starts with nothing of this one's memory), with `environment` added to its own, by which the
// test knows it runs as the child.  *status is the child's exit status, *output what it
// printed.  With `mounts`, the child has a mount namespace of its own: private from the root
// down, so that nothing mounted there is seen outside it or reaches the machine's own mounts,
// and whatever it mounted goes with it however it ends; `mounts` are mounted there, in order,
// before the program starts.  False, with *output saying why, where that namespace cannot be
// made or a mount fails (no right to, or no such file system): the caller skips.
struct Mount {
    std::string source, target, type, options;
};
bool runThisTestAgain(const std::vector<std::pair<std::string, std::string>>& environment, int* status, std::string* output,
                      const std::vector<Mount>& mounts = {});

// Runs a shell command; returns its exit status and puts standard output (and error, when
// mergeStderr) into *output when given.
int run(const std::string& command, std::string* output = nullptr, bool mergeStderr = false);

// Generates (once, cached by name and arguments across processes) a fixture movie with the ffmpeg command
// line.  `arguments` is everything between "ffmpeg -y -v error" and the output path, e.g.
// "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 -c:v libx264 -pix_fmt yuv420p".
// Generation writes a temporary file and renames it, so parallel tests never see half a movie.
// Fails the running test (and returns "") when ffmpeg fails.
std::string ffmpegFixture(const std::string& name, const std::string& arguments);

// Reads a whole file into bytes; empty when it cannot be read.
std::vector<unsigned char> readFile(const std::string& path);

// A copy of the movie at `path`, in the running test's scratch folder, whose video packets
// number `packets` (in file order, counted from 0) start with 16 zero bytes: pictures that
// cannot be decoded.  For containers whose packet positions are those of the payload (MOV,
// MP4).  Fails the running test (and returns "") when the packets cannot be listed.
std::string damagedCopy(const std::string& path, const std::vector<int>& packets);

// The video samples of the movie at `path` in presentation order, in its stream's time base:
// each one's display time, the time the container gives it (from its decoding time to the
// next sample's, the last one's to the end of the track) and whether it is a key frame.  Read
// with ffprobe from the decoding times, as the packet durations it prints for reordered
// frames are not the stored ones.
struct VideoSample {
    int64_t pts = 0, duration = 0;
    bool key = false;
};
std::vector<VideoSample> videoSamples(const std::string& path);

// What stands at a path: its kind, node, size and time of change, and the same of what a link
// names.  Equal before and after when nothing touched it.
std::string fingerprint(const std::string& path);

}  // namespace tarvix_test
