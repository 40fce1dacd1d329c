// Tests of the platform layer's machine facts (system name and version, processor, display
// controllers, disks), window search and sleep prevention against a login manager of our own.
#include "core/linux/platform_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/certs/build_info.h"
#include "core/linux/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_sandbox.h"
#include "tests/support/scoped_env.h"

// Handed to posix_spawn so the bus daemon starts with the test's own environment.
extern char** environ;

namespace {

// Registered during static initialisation, so log capture is in place before any test runs; the
// returned pointer is kept only so the call happens.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

// Creates every ancestor of path and then path itself, like mkdir -p; "a/b" makes "a" then "a/b".
// Starting at 1 skips the empty prefix of an absolute path, and failures such as an existing
// directory are ignored.
void MakeTree(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// ---- System ---------------------------------------------------------------------------------

TEST(PlatformFacts, ShortNameAndNoOpenGL) {
    // A size of 3 leaves "li", and a size of 0 still answers 1 with no text. The four answers join
    // to "1|linux" "1|li" "1|" "0|".
    EXPECT_EQ(Answer(Platform_GetShortName) + Answer(Platform_GetShortName, 3) +
                  Answer(Platform_GetShortName, 0) + Answer(Platform_GetOpenGLVersion),
              "1|linux1|li1|0|");
}

// Each answer, followed by "+" when the file watched by `opens` was opened for it. Looked at after
// every call: the kernel merges an open into an identical one still unread, so one look after
// several calls could not tell one open from many.
struct OpenCounter {
    // inotify descriptor watching the file for IN_OPEN; non-blocking, so Opened's read loop ends
    // once the queue is empty instead of waiting.
    int Opens;
    explicit OpenCounter(const std::string& path) : Opens(inotify_init1(IN_NONBLOCK)) {
        // Every open of the file, whatever the path it is opened by.
        inotify_add_watch(Opens, path.c_str(), IN_OPEN);
    }
    // Closing the descriptor also drops the watch added in the constructor.
    ~OpenCounter() { close(Opens); }
    // Makes one call through Answer, then drains the queue, so the "+" belongs to that call alone.
    std::string operator()(int64_t (*fn)(char*, int32_t), int32_t size = 256) const {
        std::string answer = Answer(fn, size);
        return answer + (Opened() ? "+" : "");
    }
    // Whether it was opened since the last look (the test's own writes open it too).
    bool Opened() const {
        // Room for many events at once; the loop keeps reading until nothing is left, so every
        // pending event is consumed.
        char events[4096];
        bool opened = false;
        while (read(Opens, events, sizeof(events)) > 0) opened = true;
        return opened;
    }
};

// Bind-mounts a temporary os-release over /etc/os-release and counts opens of it to show that name
// and version share one read and are kept afterwards.
TEST(PlatformFacts, NameAndVersionComeFromOneReadOfOsReleaseAndAreKept) {
    TempDir dir;
    const std::string release = dir.file("os-release");
    WriteText(release, "NAME=\"Test OS\"\nVERSION_ID=3.1\n");
    // The first lambda prepares the isolated mounts, the second asks the questions; an empty
    // result means isolation could not be set up.
    auto result = RunIsolated([&] { return Bind(release, "/etc/os-release"); },
                              [&] {
                                  // Created inside the isolated run, after the bind mount, so it
                                  // watches the file the code under test sees.
                                  const OpenCounter ask(release);
                                  // One call a statement: the order of the opens is the order written.
                                  std::string seen = ask(Platform_GetName);
                                  seen += " " + ask(Platform_GetName);
                                  seen += " " + ask(Platform_GetVersion);
                                  // The file changes under the same mount: neither value follows.
                                  WriteText(release, "NAME=Other\nVERSION_ID=4\n");
                                  // Drains the open made by the test's own WriteText, so the next
                                  // "+" can only come from the platform layer.
                                  ask.Opened();
                                  seen += " " + ask(Platform_GetName);
                                  // A size of 2 shortens the kept "3.1" to "3", still with no new
                                  // open.
                                  seen += " " + ask(Platform_GetVersion, 2);
                                  // Unlike the kept name, this answer reads the file again: it
                                  // sees "Other", and the "+" shows the open.
                                  seen += " " + ask(Platform_GetOSName);
                                  return seen;
                              });
    if (!result) GTEST_SKIP() << "no private mount namespace";
    // Only the first name and the OS-name questions opened the file; the changed file reaches only
    // GetOSName.
    EXPECT_EQ(*result, "1|Test OS+ 1|Test OS 1|3.1 1|Test OS 1|3 1|Other+");

    // A file without a version is read once too: the missing value stays missing, not read again
    // on every question.
    WriteText(release, "NAME=\"\"\n");
    // The same bind mount, now with an empty NAME and no VERSION_ID.
    result = RunIsolated([&] { return Bind(release, "/etc/os-release"); },
                         [&] {
                             const OpenCounter ask(release);
                             // The empty name answers 0 but still counts as read: only this first
                             // call opens the file.
                             std::string seen = ask(Platform_GetName);
                             seen += " " + ask(Platform_GetVersion);
                             seen += " " + ask(Platform_GetVersion);
                             seen += " " + ask(Platform_GetName);
                             // Quotes are stripped from the new value, but GetVersion keeps its
                             // missing value and answers 0 with no open.
                             WriteText(release, "VERSION_ID=\"5 (x)\"\n");
                             ask.Opened();
                             seen += " " + ask(Platform_GetVersion);
                             // Reads the file again: "5 (x)" with its open.
                             seen += " " + ask(Platform_GetOSVersion);
                             return seen;
                         });
    // Isolation already worked in this process once, so a failure here is an error, not a skip.
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "0|+ 0| 0| 0| 0| 1|5 (x)+");
}

// Binds a fake /proc/cpuinfo to show the description is the first "model name" value, kept whole
// with its brackets and inner spaces.
TEST(PlatformFacts, ProcessorDescriptionIsTheWholeModelName) {
    TempDir dir;
    const std::string cpuinfo = dir.file("cpuinfo");
    WriteText(cpuinfo,
              "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU E5 (v4) "
              "@ 2.20GHz  \nprocessor\t: 1\nmodel name\t: second\n");
    // The two trailing spaces are trimmed and the second processor's "second" is never used; a
    // size of 6 keeps "Intel".
    auto result = RunIsolated(
        [&] { return Bind(cpuinfo, "/proc/cpuinfo"); },
        [] { return Answer(Platform_GetCPUDescription) + " " + Answer(Platform_GetCPUDescription, 6); });
    if (!result) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(*result, "1|Intel(R) Xeon(R) CPU E5 (v4) @ 2.20GHz 1|Intel");
    // A file without a "model name" line, as ARM processors list them.
    WriteText(cpuinfo, "processor\t: 0\nBogoMIPS\t: 50.00\nFeatures\t: fp asimd\n");
    result = RunIsolated([&] { return Bind(cpuinfo, "/proc/cpuinfo"); },
                         [] { return Answer(Platform_GetCPUDescription); });
    ASSERT_TRUE(result);
    // No model name still answers 1, with empty text.
    EXPECT_EQ(*result, "1|");
}

// ---- Display controllers --------------------------------------------------------------------

std::string Cards() {
    std::string out;
    for (int32_t i = -1; i < 4; i++) {
        char name[64];
        memset(name, 'x', sizeof(name));
        uint64_t bytes = 7;
        // Name and memory are asked for the same index separately; the expected output shows the
        // two can disagree.
        const int64_t typed = Platform_GetVideoCardType(i, name, sizeof(name));
        const int64_t sized = Platform_GetVideoCardMemory(i, &bytes);
        out += std::to_string(i) + ":" + std::to_string(typed) + "|" + name + "|" + std::to_string(sized) +
               "|" + std::to_string(bytes) + "\n";
    }
    return out;
}

// A private /sys/bus/pci/devices and /usr/share/misc hold four fake devices and a small pci.ids.
// Only class 0x03 devices are display controllers: the 0x0604 bridge and 0x0200 network device are
// skipped, even the one with a vram file. The pci.ids lines test an exact device match (6821, not
// 6820), a subsystem line and a class section that must not be read as vendors, and a known vendor
// whose device is unlisted.
TEST(PlatformFacts, DisplayControllersFromThePciBus) {
    TempDir dir;
    const std::string ids = dir.file("misc");
    // MakeTree also creates "misc" itself, which is bind-mounted over /usr/share/misc.
    MakeTree(ids);
    WriteText(ids + "/pci.ids", "# list\n1002  Advanced Micro Devices\n\t6820  Other\n\t6821  Venus XT\n"
                                "\t\t1002 0001  Sub\n10de  NVIDIA\n\t0001  Not this one\nC 03  Display\n");
    const auto device = [](const std::string& name, const char* cls, const char* vendor, const char* id,
                           const char* resource, const char* vram) {
        const std::string base = "/sys/bus/pci/devices/" + name;
        mkdir(base.c_str(), 0755);
        WriteText(base + "/class", cls);
        WriteText(base + "/vendor", vendor);
        WriteText(base + "/device", id);
        WriteText(base + "/resource", resource);
        if (vram) WriteText(base + "/mem_info_vram_total", vram);
    };
    auto result = RunIsolated(
        [&] {
            // Either mount failing makes the run empty, and the test is skipped.
            if (!EmptyTmpfs("/sys/bus/pci/devices") || !Bind(ids, "/usr/share/misc")) return false;
            // Three all-zero resource lines: no ranges at all.
            const char* none = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
            device("0000:00:01.0", "0x060400\n", "0x8086\n", "0x1111\n", none, nullptr);
            // Its resource lines give a 16 MiB memory range (0xf0ffffff - 0xf0000000 + 1 =
            // 16777216), an I/O range with flag 0x100, an empty line and a 256 MiB range
            // (0xefffffff - 0xe0000000 + 1 = 268435456).
            device("0000:03:00.0", "0x030000\n", "0x10de\n", "0x1234\n",
                   "0x00000000f0000000 0x00000000f0ffffff 0x0000000000040200\n"
                   "0x000000000000e000 0x000000000000e07f 0x0000000000040101\n"
                   "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                   "0x00000000e0000000 0x00000000efffffff 0x000000000014220c\n",
                   nullptr);
            // mem_info_vram_total gives this controller's memory directly: 2147483648 bytes.
            device("0000:00:02.0", "0x030000\n", "0x1002\n", "0x6821\n", none, "2147483648\n");
            device("0000:00:04.0", "0x020000\n", "0x1af4\n", "0x1041\n", none, "5\n");
            return true;
        },
        Cards);
    // Memory answers go by range as well as by controller: index 1 is the first NVIDIA range, and
    // index 2 its second, with no type name. An unlisted device is named pci<vendor>,<device>.
    if (!result) GTEST_SKIP() << "no private mount namespace";
    // Bus order; the second controller reports no memory of its own, so each of its two memory
    // ranges counts (the I/O port range does not).
    EXPECT_EQ(*result, "-1:0||0|0\n"
                       "0:1|Advanced Micro Devices Venus XT|1|2147483648\n"
                       "1:1|pci10de,1234|1|16777216\n"
                       "2:0||1|268435456\n"
                       "3:0||0|0\n");
}

// ---- Disks ----------------------------------------------------------------------------------

struct FakeDisk {
    // A directory to create and a symlink target for /sys/dev/block/<major>:<minor>.
    std::string Tree;                                       // the device directory, relative to the fake /sys
    // Path and contents pairs; MakeTree creates each file's parent directories first.
    std::vector<std::pair<std::string, std::string>> Files; // relative to the fake /sys
};

// Both buffers are filled with 'x', so an empty answer in the expected string proves the call
// wrote a terminator.
std::string DiskFacts(const std::string& path) {
    char serial[64], image[64];
    memset(serial, 'x', sizeof(serial));
    memset(image, 'x', sizeof(image));
    const int64_t s = Platform_GetDiskSerialFromPath(path.c_str(), serial, sizeof(serial));
    const int64_t i = Platform_GetDiskImageFromPath(path.c_str(), image, sizeof(image));
    return std::to_string(s) + "|" + serial + " " + std::to_string(i) + "|" + image;
}

// /sys/dev/block/<major>:<minor> for the temp dir's own device is redirected to a fake device
// tree, and serial and image are read back for a file on that device.
TEST(PlatformFacts, DiskSerialsAndImagesFromTheBlockDevice) {
    TempDir dir;
    const std::string probe = dir.file("probe");
    WriteText(probe, "x");
    struct stat info;
    ASSERT_EQ(stat(probe.c_str(), &info), 0);
    // Major 0 marks a file system with no block device, such as tmpfs; then there is no entry to
    // redirect.
    if (major(info.st_dev) == 0) GTEST_SKIP() << "the temporary directory lies on no block device";
    // In the "major:minor" form used as the entry name under /sys/dev/block.
    const std::string number = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    const std::string sys = dir.file("sys");
    // USB disks take the serial of the ancestor with idVendor, with the leading space trimmed,
    // ahead of the closer block/sda/serial. A USB device without a serial answers 1 with no text.
    // The SCSI page is a 4-byte header (length 8) followed by "  WD-123", which is trimmed. The
    // loop4 image path is longer than the 64-byte buffer.
    const struct {
        FakeDisk Disk;
        const char* Expected;
    } cases[] = {
        // A partition of a disk on USB: the USB device's serial number.
        {{"devices/pci0/usb1/1-1/1-1:1.0/host0/target0/0:0:0:0/block/sda/sda1",
          {{"devices/pci0/usb1/1-1/idVendor", "0781\n"},
           {"devices/pci0/usb1/1-1/serial", " 4C530001\n"},
           {"devices/pci0/usb1/1-1/1-1:1.0/host0/target0/0:0:0:0/block/sda/sda1/partition", "1\n"},
           {"devices/pci0/usb1/1-1/1-1:1.0/host0/target0/0:0:0:0/block/sda/serial", "inner\n"}}},
         "1|4C530001 0|"},
        {{"devices/pci0/usb1/1-2/block/sdb", {{"devices/pci0/usb1/1-2/idVendor", "0781\n"}}}, "1| 0|"},
        // A disk's own serial number, or that of its device.
        {{"devices/pci0/virtio1/block/vda", {{"devices/pci0/virtio1/block/vda/serial", "VIRT42\n"}}},
         "1|VIRT42 0|"},
        {{"devices/pci0/nvme/nvme0/nvme0n1", {{"devices/pci0/nvme/nvme0/nvme0n1/device/serial", "S3X  \n"}}},
         "1|S3X 0|"},
        // The unit serial number page of a SCSI disk.
        {{"devices/pci0/ata1/host0/block/sdc",
          {{"devices/pci0/ata1/host0/block/sdc/device/vpd_pg80", std::string("\0\x80\0\x08  WD-123", 12)}}},
         "1|WD-123 0|"},
        // A loop device: no serial number, but its image file.
        {{"devices/virtual/block/loop3",
          {{"devices/virtual/block/loop3/loop/backing_file", "/images/disk.img\n"}}},
         "1| 1|/images/disk.img"},
        {{"devices/virtual/block/loop4/loop4p1",
          {{"devices/virtual/block/loop4/loop4p1/partition", "1\n"},
           {"devices/virtual/block/loop4/loop/backing_file",
            "/a/very/long/path/of/an/image/file/that/does/not/fit/in/the/buffer/of/the/caller.img\n"}}},
         "1| 0|"},
    };
    // Each case runs in its own isolated setup, so /sys/dev/block starts empty every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Disk.Tree);
        auto result = RunIsolated(
            [&] {
                MakeTree(sys + "/" + c.Disk.Tree);
                for (const auto& file : c.Disk.Files) {
                    // rfind('/') cuts the file name, leaving the directory to create.
                    MakeTree(sys + "/" + file.first.substr(0, file.first.rfind('/')));
                    WriteText(sys + "/" + file.first, file.second);
                }
                // The code under test reaches the fake tree only through this symlink.
                return EmptyTmpfs("/sys/dev/block") &&
                       symlink((sys + "/" + c.Disk.Tree).c_str(), ("/sys/dev/block/" + number).c_str()) == 0;
            },
            [&] { return DiskFacts(probe); });
        if (!result) GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(*result, c.Expected);
    }
    // A path that does not exist, or lies on no block device.
    EXPECT_EQ(DiskFacts(dir.file("missing")), "0| 0|");
    // /proc normally lies on major 0; the check keeps the assertion to systems where that holds.
    if (stat("/proc/self", &info) == 0 && major(info.st_dev) == 0) {
        EXPECT_EQ(DiskFacts("/proc/self"), "0| 0|");
    }
}

// No window is found, and the out number is reset from 77 to 0 in both calls.
TEST(PlatformFacts, NoWindowIsFound) {
    uint32_t number = 77;
    EXPECT_EQ(Platform_FindWindow("", "", 1, &number), 0);
    EXPECT_EQ(number, 0u);
    number = 77;
    EXPECT_EQ(Platform_FindWindow(nullptr, "Viewer", 0, &number), 0);
    EXPECT_EQ(number, 0u);
}

// ---- Sleep prevention -----------------------------------------------------------------------

// A private message bus with a login manager of our own that hands out pipe ends as locks.
class FakeSystemBus {
  public:
    // The service thread is stopped first, so Inhibit can no longer add to readEnds_ while they
    // are closed; then the daemon is ended and reaped.
    ~FakeSystemBus() {
        StopService();
        for (int fd : readEnds_) close(fd);
        if (daemon_ > 0) kill(daemon_, SIGTERM), waitpid(daemon_, nullptr, 0);
    }

    // Writes a bus configuration listening on a socket in the temp dir that allows everyone to own
    // names and send anywhere, then starts dbus-daemon with it. Returns false when the daemon is
    // absent or prints no address.
    bool Start(const TempDir& dir) {
        const std::string config = dir.file("bus.conf");
        WriteText(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>custom</type><listen>unix:path=" +
                      dir.file("bus") +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                      "<allow receive_sender=\"*\"/></policy></busconfig>\n");
        int fds[2];
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's fd 3 is the pipe's write end, matching --print-address=3.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::string configArgument = "--config-file=" + config;
        char program[] = "/usr/bin/dbus-daemon", nofork[] = "--nofork", print[] = "--print-address=3";
        char* argv[] = {program, configArgument.data(), nofork, print, nullptr};
        const int spawned = posix_spawn(&daemon_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without closing the parent's write end, read would never see end of file if the daemon
        // exited before printing.
        close(fds[1]);
        // The daemon prints its address once it listens.
        char c;
        while (spawned == 0 && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        close(fds[0]);
        return !address_.empty();
    }

    const std::string& Address() const { return address_; }

    // Connects to the private bus as a client, allows descriptor passing (needed for the "h"
    // reply), serves the manager interface at the login1 path and takes its well-known name. Must
    // follow Start, since it uses address_.
    bool StartService() {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_negotiate_fds(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", kVtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
            return false;
        // Handles messages until stop_ is set; sd_bus_wait gives up after 20000 µs, so stop_ is
        // seen within about 20 ms.
        thread_ = std::thread([this] {
            while (!stop_)
                if (sd_bus_process(bus_, nullptr) <= 0) sd_bus_wait(bus_, 20000);
        });
        return true;
    }

    // Safe to call twice: sd_bus_flush_close_unref returns null, so bus_ is cleared.
    void StopService() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    }

    // Copied under the lock because the service thread appends from Inhibit.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

    // Whether the most recent lock is still held. The bus daemon lets go of its own copy of the
    // descriptor a moment after passing it on: a lock given back shows within the wait, one
    // still held never does.
    bool Held(int32_t waitMs = 200) {
        // Only the newest lock is checked. poll returns 0 while no data or hangup arrives; once
        // every write end is closed it reports POLLHUP and returns 1, so Held is false.
        std::unique_lock<std::mutex> guard(lock_);
        if (readEnds_.empty()) return false;
        pollfd p = {readEnds_.back(), POLLIN, 0};
        guard.unlock();
        return poll(&p, 1, waitMs) == 0;
    }

    // Read by the service thread in Inhibit, set by the test thread.
    std::atomic<bool> Refuse{false};

  private:
    // Records "what|who|why|mode" for every call, refused or not. A refusal becomes an
    // access-denied error reply. Otherwise it keeps a pipe's read end and sends the write end as
    // the lock, closing its own copy so only the receiver keeps the pipe open.
    static int Inhibit(sd_bus_message* message, void* user, sd_bus_error* error) {
        FakeSystemBus* self = static_cast<FakeSystemBus*>(user);
        const char *what = "", *who = "", *why = "", *mode = "";
        sd_bus_message_read(message, "ssss", &what, &who, &why, &mode);
        std::lock_guard<std::mutex> guard(self->lock_);
        self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
        if (self->Refuse) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "refused");
        int ends[2];
        // A negative errno makes sd-bus answer with an error.
        if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
        self->readEnds_.push_back(ends[0]);
        const int replied = sd_bus_reply_method_return(message, "h", ends[1]);
        close(ends[1]);
        return replied;
    }

    // One method, Inhibit(ssss) returning a descriptor, callable without privileges.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // Stays 0 when nothing was spawned; the destructor only signals a positive pid.
    pid_t daemon_ = 0;
    std::string address_;
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<int> readEnds_;
};

// By default the system bus address names a socket that does not exist, so no system bus is
// reachable unless Start points it at the private daemon.
class SleepPrevention : public ::testing::Test {
  protected:
    TempDir dir;
    FakeSystemBus bus;
    ScopedEnv env{{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("none")).c_str()}};
    // Ends the platform layer after every test, including failed ones, releasing any lock it took.
    void TearDown() override { Platform_Remove(); }
    // Starts the platform layer on a bus of our own (with the login manager when service is set),
    // or on none.
    void Start(bool daemon, bool service) {
        // GTEST_SKIP only returns from this helper; each test must then check IsSkipped itself.
        if (daemon && !bus.Start(dir)) GTEST_SKIP() << "no message bus daemon";
        if (daemon) env.Set("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str());
        ASSERT_TRUE(!service || bus.StartService());
        ASSERT_EQ(Platform_Init(), 1);
        // Discards startup messages, so later TakeLog calls see only what the test causes.
        TakeLog();
    }
};

// Before Platform_Init, prevention answers 0. Without a system bus, or without a login manager on
// it, every request answers 1 and a debug line names the reason.
TEST_F(SleepPrevention, WithoutASystemBusOrALoginManagerItIsNotProvided) {
    // Before the start there is nothing to do.
    EXPECT_EQ(Platform_PreventSystemSleep(1), 0);
    Platform_SleepCallBack(nullptr, 0, PLATFORM_SLEEP_MESSAGE_CAN_SLEEP, nullptr);
    Start(false, false);
    for (int32_t on : {1, 1, 0}) EXPECT_EQ(Platform_PreventSystemSleep(on), 1);
    EXPECT_NE(TakeLog().find("DEBUG - No system bus: sleep prevention is not available"), std::string::npos);
    // Ended so the next Start begins again from nothing.
    Platform_Remove();
    Start(true, false);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(Platform_PreventSystemSleep(1) + Platform_PreventSystemSleep(1), 2);
    EXPECT_EQ(TakeLog(), "DEBUG - No login manager on the system bus: sleep prevention is not available\n");
}

// On takes the lock once, asking for "idle:sleep" in block mode with the product name and this
// PID. The lock stays through the system's sleep questions, is given back by Off or by
// Platform_Remove, and a later On takes a new one.
TEST_F(SleepPrevention, TheLockIsHeldUntilOffAndTakenAgainByOn) {
    Start(true, true);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(Platform_PreventSystemSleep(1), 1);
    EXPECT_EQ(bus.Calls(),
              std::vector<std::string>{std::string("idle:sleep|") + QVR_BUILD_PRODUCT_NAME +
                                       "|System Activity (PID: " + std::to_string(getpid()) + ")|block"});
    EXPECT_TRUE(bus.Held());
    // Repeated calls only move the deadline.
    EXPECT_EQ(Platform_PreventSystemSleep(1), 1);
    EXPECT_EQ(bus.Calls().size(), 1u);
    // Before the deadline the system's question is refused: the lock stays.
    for (int32_t message :
         {(int32_t)PLATFORM_SLEEP_MESSAGE_CAN_SLEEP, (int32_t)PLATFORM_SLEEP_MESSAGE_WILL_SLEEP, 77})
        Platform_SleepCallBack(GlobalPlatformOSX, 0, message, nullptr);
    EXPECT_TRUE(bus.Held());
    // Off allows sleep at once.
    EXPECT_EQ(Platform_PreventSystemSleep(0), 1);
    // The long wait gives the daemon time to drop its copy, so a closed pipe shows as hangup.
    EXPECT_FALSE(bus.Held(5000));
    // Off while already off still answers 1; the On that follows takes a second lock.
    EXPECT_EQ(Platform_PreventSystemSleep(0) + Platform_PreventSystemSleep(1), 2);
    EXPECT_EQ(bus.Calls().size(), 2u);
    EXPECT_TRUE(bus.Held());
    // The end of the platform layer gives the lock back.
    Platform_Remove();
    EXPECT_FALSE(bus.Held(5000));
    // After the end of the platform layer, requests answer 0 as they did before the start.
    EXPECT_EQ(Platform_PreventSystemSleep(1), 0);
}

// While the manager refuses, each On answers 0, logs the reason and asks again next time; once it
// accepts, the lock is taken.
TEST_F(SleepPrevention, ARefusedLockIsReportedAndAskedForAgain) {
    Start(true, true);
    if (IsSkipped() || HasFatalFailure()) return;
    bus.Refuse = true;
    EXPECT_EQ(Platform_PreventSystemSleep(1) + Platform_PreventSystemSleep(1), 0);
    EXPECT_EQ(bus.Calls().size(), 2u);
    EXPECT_NE(TakeLog().find("DEBUG - Unable to take the sleep inhibitor lock (refused)\n"),
              std::string::npos);
    bus.Refuse = false;
    EXPECT_EQ(Platform_PreventSystemSleep(1), 1);
    EXPECT_TRUE(bus.Held());
}

} // namespace
