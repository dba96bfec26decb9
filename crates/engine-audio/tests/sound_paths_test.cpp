// Which names a sound can be loaded by: paths inside the assets root (the
// working directory) to regular files of a bounded size, and nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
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

constexpr off_t kLimit = off_t{64} << 20;

const std::vector<std::int16_t> kValues = {100, -200, 300};

// A file of `size` bytes that takes no room on disk.
void sparse_file(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Ends the test process should a read of a FIFO or device block.
class Deadline {
public:
    explicit Deadline(unsigned seconds) { ::alarm(seconds); }
    ~Deadline() { ::alarm(0); }
};

Audio silent_engine() {
    FakeOutput out;
    out.has_device = false;
    engine_core::log::Capture quiet;
    return Audio::create(out);
}

}  // namespace

TEST(SoundPaths, RefusedNamesLogTheirReasonOnce) {
    AssetsRoot root;
    TempDir away;
    // A good sound outside the root: only the path rules keep it out.
    const std::string secret = away.write("secret.wav", wav_bytes::pcm16(1, 8000, kValues));
    const std::string own = root.write("a.wav", wav_bytes::pcm16(1, 8000, kValues));
    const std::string root_name = fs::current_path().filename().string();
    const std::string away_name = away.path().filename().string();

    fs::create_directories("assets/sounds");
    fs::create_symlink(secret, "out.wav");
    fs::create_symlink("../" + away_name + "/secret.wav", "out-relative.wav");
    fs::create_symlink(away.path(), "away");
    fs::create_symlink("/dev/zero", "zero.wav");
    fs::create_symlink("assets/sounds", "sounds-dir.wav");
    ASSERT_EQ(::mkfifo("pipe.wav", 0644), 0);
    sparse_file(root.path("big.wav"), kLimit + 1);
    sparse_file(root.path("limit.wav"), kLimit);
    sparse_file(root.path("huge.wav"), off_t{1} << 40);  // refused before anything is allocated for it

    const std::string outside = "fuera de la raíz de recursos";
    const std::string not_regular = "no es un archivo regular";
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        {secret, "ruta absoluta"},
        {root.path(own), "ruta absoluta"},  // even when it lies inside the root
        {"/dev/zero", "ruta absoluta"},
        {"/proc/self/mem", "ruta absoluta"},
        {"../" + away_name + "/secret.wav", outside},
        {"../../../../../../../../etc/passwd", outside},
        {"assets/../../" + root_name + "/a.wav", outside},  // out and back in is still out
        {"assets/sounds/../../../x.wav", outside},
        {"out.wav", outside},
        {"out-relative.wav", outside},
        {"away/secret.wav", outside},
        {"zero.wav", outside},
        {"assets/sounds", not_regular},
        {"sounds-dir.wav", not_regular},
        {".", not_regular},
        {"pipe.wav", not_regular},
        {"big.wav", "archivo demasiado grande (67108865 bytes; máximo 67108864)"},
        {"huge.wav", "archivo demasiado grande (1099511627776 bytes; máximo 67108864)"},
        {"limit.wav", "no es un WAV"},  // at the limit it is read and decoded
    };
    const Deadline deadline(60);
    Audio audio = silent_engine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_core::log::Capture log;
        EXPECT_EQ(audio.sample(c.name), nullptr);
        EXPECT_EQ(audio.play(c.name), std::nullopt);  // remembered: not read or logged again
        EXPECT_TRUE(audio.failed.contains(c.name));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR engine_audio: no se pudo cargar sonido " + c.name +
                                                        ": " + c.reason});
    }
}

TEST(SoundPaths, NamesThatStayInsideTheRootLoad) {
    AssetsRoot root;
    root.write("assets/sounds/a.wav", wav_bytes::pcm16(1, 8000, kValues));
    fs::create_directories("other");
    fs::create_symlink("assets/sounds/a.wav", "inner.wav");
    fs::create_symlink(root.path("assets/sounds/a.wav"), "inner-absolute.wav");
    fs::create_symlink("../assets/sounds/a.wav", "other/up.wav");
    fs::create_symlink("assets/sounds", "linked");

    const char* const names[] = {
        "assets/sounds/a.wav", "assets/sounds/../sounds/a.wav", "./assets//sounds/./a.wav",
        "inner.wav",           "inner-absolute.wav",            "other/up.wav",
        "linked/a.wav",        "linked/../sounds/a.wav",
    };
    Audio audio = silent_engine();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        engine_core::log::Capture log;
        auto s = audio.sample(name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->rate, 8000u);
        EXPECT_EQ(s->data, (std::vector<float>{100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f}));
        EXPECT_TRUE(log.lines().empty());
    }
}
