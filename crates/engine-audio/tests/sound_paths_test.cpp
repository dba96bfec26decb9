// Which names a sound can be loaded by. A name comes from a plugin and is
// judged as text: relative, and no `..` above the assets root (the working
// directory). The folders and links under the root are the user's own
// layout and are followed wherever they lead; what is opened must be a
// regular file no larger than a WAV can be.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_audio/audio.hpp"
#include "engine_core/log.hpp"
#include "fake_output.hpp"
#include "temp_dir.hpp"
#include "wav_bytes.hpp"

using namespace engine_audio;
namespace fs = std::filesystem;

namespace {

// Ends the test process should a read of a FIFO or device block.
class Deadline {
public:
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

// A file of `size` bytes whose first bytes are `head` and whose rest takes
// no room on disk.
void sparse_file(const std::string& path, const std::vector<std::uint8_t>& head, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The 44-byte header of a canonical 16-bit PCM file whose data fills a file
// of `file_size` bytes.
std::vector<std::uint8_t> pcm16_header(std::uint16_t channels, std::uint32_t rate, std::uint64_t file_size) {
    auto b = wav_bytes::pcm16(channels, rate, {});
    const auto data_size = static_cast<std::uint32_t>(file_size - b.size());
    const auto riff_size = static_cast<std::uint32_t>(file_size - 8);
    for (int i = 0; i < 4; ++i) {
        b[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
        b[b.size() - 4 + i] = static_cast<std::uint8_t>(data_size >> (8 * i));
    }
    return b;
}

Audio silent_engine() {
    FakeOutput out;
    out.has_device = false;
    engine_core::log::Capture quiet;
    return Audio::create(out);
}

std::vector<float> as_floats(const std::vector<std::int16_t>& values) {
    std::vector<float> out;
    for (std::int16_t v : values) out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
}

// A folder beside another one, named after it with a suffix: its path starts
// with the other folder's path as text.
class SiblingDir {
public:
    SiblingDir(const fs::path& of, const std::string& suffix) : path_(of.string() + suffix) {
        fs::create_directories(path_);
    }
    ~SiblingDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    SiblingDir(const SiblingDir&) = delete;
    SiblingDir& operator=(const SiblingDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

TEST(SoundPaths, EachNameLoadsOrIsRefusedWithItsReasonOnce) {
    AssetsRoot root;
    TempDir away;
    const fs::path root_dir = fs::current_path();
    const std::string root_name = root_dir.filename().string();
    const std::string away_name = away.path().filename().string();
    const SiblingDir sibling(root_dir, "-extra");

    // Each sound file has values of its own, so a load shows which file it read.
    const std::vector<std::int16_t> own = {100, -200, 300}, elsewhere = {7, 8, 9}, library = {11, -12, 13},
                                     next_door = {21, 22, 23}, dotted = {31, 32, 33};
    root.write("a.wav", wav_bytes::pcm16(1, 8000, own));
    root.write("..nota.wav", wav_bytes::pcm16(1, 8000, dotted));
    const std::string secret = away.write("secret.wav", wav_bytes::pcm16(1, 8000, elsewhere));
    away.write("library/sounds/chime.wav", wav_bytes::pcm16(1, 8000, library));
    sparse_file((sibling.path() / "secret.wav").string(), wav_bytes::pcm16(1, 8000, next_door), 50);

    // The user's layout: the assets folder is a link to a library kept
    // elsewhere, other links lead to a file and a folder outside the root.
    fs::create_symlink(away.path() / "library", "assets");
    fs::create_symlink(secret, "elsewhere.wav");
    fs::create_symlink("../" + away_name + "/secret.wav", "elsewhere-relative.wav");
    fs::create_symlink(away.path(), "away");
    fs::create_symlink("a.wav", "inner.wav");
    fs::create_directories("other");
    fs::create_symlink("../a.wav", "other/up.wav");
    fs::create_symlink("/dev/zero", "zero.wav");
    fs::create_symlink("assets/sounds", "sounds-dir.wav");
    ASSERT_EQ(::mkfifo("pipe.wav", 0644), 0);
    ASSERT_EQ(::mkfifo(away.file("pipe.wav").c_str(), 0644), 0);
    fs::create_symlink(away.file("pipe.wav"), "pipe-elsewhere.wav");
    const off_t format_max = off_t{8} + 0xFFFFFFFF;
    sparse_file("past-the-format.wav", pcm16_header(1, 8000, 64), format_max + 1);
    sparse_file("huge.wav", {}, off_t{1} << 40);  // refused before anything is allocated for it

    const std::string outside = "fuera de la raíz de recursos";
    const std::string not_regular = "no es un archivo regular";
    struct Case {
        std::string name;
        std::vector<std::int16_t> loads;  // the values of the file it loads, or:
        std::string reason;               // why it is refused
    };
    const Case cases[] = {
        // Inside the root, by any spelling, through the user's links.
        {"a.wav", own, ""},
        {"./other/..//a.wav", own, ""},
        {"inner.wav", own, ""},
        {"other/up.wav", own, ""},
        {"assets/sounds/chime.wav", library, ""},
        {"assets/sounds/../sounds/./chime.wav", library, ""},
        // Only a whole `..` names the folder above: a file's name may begin with dots.
        {"..nota.wav", dotted, ""},
        {"other/../..nota.wav", dotted, ""},
        {"elsewhere.wav", elsewhere, ""},
        {"elsewhere-relative.wav", elsewhere, ""},
        {"away/secret.wav", elsewhere, ""},
        // A `..` after a linked folder counts in the name: it comes back to
        // the root, not to the parent of the folder the link names.
        {"away/../a.wav", own, ""},
        {"away/../../" + away_name + "/secret.wav", {}, outside},
        // Absolute names, even one that lies inside the root.
        {secret, {}, "ruta absoluta"},
        {(root_dir / "a.wav").string(), {}, "ruta absoluta"},
        {"/dev/zero", {}, "ruta absoluta"},
        {"/proc/self/mem", {}, "ruta absoluta"},
        // Above the root: out and back in is still out.
        {"../" + away_name + "/secret.wav", {}, outside},
        {"../../../../../../../../etc/passwd", {}, outside},
        {"other/../../" + root_name + "/a.wav", {}, outside},
        {"assets/sounds/../../../x.wav", {}, outside},
        // A sibling folder whose name starts with the root's name.
        {"../" + root_name + "-extra/secret.wav", {}, outside},
        {"other/../../" + root_name + "-extra/secret.wav", {}, outside},
        // Opened without waiting, then refused unread.
        {"pipe.wav", {}, not_regular},
        {"pipe-elsewhere.wav", {}, not_regular},
        {"zero.wav", {}, not_regular},
        {"assets/sounds", {}, not_regular},
        {"sounds-dir.wav", {}, not_regular},
        {".", {}, not_regular},
        {"missing.wav", {}, "No such file or directory"},
        // Larger than any WAV: refused before anything is read.
        {"past-the-format.wav", {}, "archivo demasiado grande (4294967304 bytes; máximo 4294967303)"},
        {"huge.wav", {}, "archivo demasiado grande (1099511627776 bytes; máximo 4294967303)"},
    };
    const Deadline deadline(120);
    Audio audio = silent_engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_core::log::Capture log;
        const auto sample = audio.sample(c.name);
        if (!c.loads.empty()) {
            ASSERT_NE(sample, nullptr) << (log.lines().empty() ? "" : log.lines().front());
            EXPECT_EQ(sample->data, as_floats(c.loads));
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        EXPECT_EQ(sample, nullptr);
        EXPECT_EQ(audio.play(c.name), std::nullopt);  // remembered: not read or logged again
        EXPECT_TRUE(audio.failed.contains(c.name));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR engine_audio: no se pudo cargar sonido " + c.name +
                                                        ": " + c.reason});
    }
}

// A six-minute 48 kHz stereo track is a 70 MiB file: it loads whole and
// plays as music. The file is sparse, silence but for its first and last
// frames.
TEST(SoundFiles, ASeventyMebibyteTrackPlaysAsMusic) {
    AssetsRoot root;
    const off_t size = off_t{70} << 20;
    const std::uint64_t frames = (static_cast<std::uint64_t>(size) - 44) / 4;
    auto head = pcm16_header(2, 48000, static_cast<std::uint64_t>(size));
    const std::vector<std::int16_t> first = {16384, -16384, 8192, -8192}, last = {1000, -1000};
    for (std::int16_t v : first) wav_bytes::put_u16(head, static_cast<std::uint16_t>(v));
    sparse_file(root.path("track.wav"), head, size);
    {
        const int fd = ::open("track.wav", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> tail;
        for (std::int16_t v : last) wav_bytes::put_u16(tail, static_cast<std::uint16_t>(v));
        EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), size - 4), 4);
        ::close(fd);
    }

    FakeOutput out;
    engine_core::log::Capture log;
    Audio audio = Audio::create(out);
    ASSERT_NE(out.callback, nullptr);
    audio.set_volumes(1.0f, 1.0f);
    audio.play_music("track.wav");
    ASSERT_TRUE(audio.music.has_value()) << (log.lines().empty() ? "" : log.lines().front());
    const auto sample = audio.samples.at("track.wav");
    EXPECT_EQ(sample->channels, 2u);
    EXPECT_EQ(sample->rate, 48000u);
    ASSERT_EQ(sample->data.size(), frames * 2);
    EXPECT_EQ(sample->data[frames * 2 - 2], 1000 / 32768.0f);
    EXPECT_EQ(sample->data[frames * 2 - 1], -1000 / 32768.0f);

    // The mixer's first block starts with the track's first frames, left
    // channel positive and right negative.
    std::vector<float> block(2 * 256, 0.0f);
    out.callback->data(std::span<float>(block));
    bool sounded = false;
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        if (block[i] == 0.0f && block[i + 1] == 0.0f) continue;
        sounded = true;
        EXPECT_GT(block[i], 0.0f);
        EXPECT_LT(block[i + 1], 0.0f);
        break;
    }
    EXPECT_TRUE(sounded);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// The address sanitizer's allocator ends the process where an allocation
// would fail, so there the failure cannot be seen.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Loads `name` with the process's address space capped at what it holds now
// plus 256 MiB; the exit status says whether the load failed as it must.
[[noreturn]] void load_with_little_memory(const std::string& name) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t room =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit cap{room, room};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) std::exit(2);
    Audio audio = silent_engine();
    std::exit(audio.sample(name) == nullptr && audio.failed.contains(name) ? 0 : 1);
}

}  // namespace
#endif

// A sound the machine has no memory for fails with its line; the client
// goes on.
TEST(SoundFiles, ATrackTooLargeForTheMemoryFailsWithItsLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not seen under the address sanitizer";
#else
    AssetsRoot root;
    const off_t size = off_t{1} << 30;
    sparse_file(root.path("long.wav"), pcm16_header(2, 48000, static_cast<std::uint64_t>(size)), size);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_with_little_memory("long.wav"), ::testing::ExitedWithCode(0),
                "no se pudo cargar sonido long.wav: Cannot allocate memory");
#endif
}
