// The device key file: first start, restart, damage, races between
// processes, and the identifier other tools derive from the same file.
#include "peers/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "peers/private_files.h"
#include "private_folder.h"
#include "support/log_capture.h"

namespace qur {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::PrivateFolder;
using testing::readText;
using testing::writeText;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

TEST(DeviceIdentity, FirstStartStoresAPrivateKeyThatRestartsKeep) {
  PrivateFolder folder;
  const fs::path dir = folder.path() / "config" / "qur-wtalkie";
  LogCapture log;
  auto first = DeviceIdentity::loadOrCreate(dir);
  ASSERT_TRUE(first);
  const fs::path key = dir / DeviceIdentity::kKeyFileName;
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(entries(dir), std::vector<fs::path>{DeviceIdentity::kKeyFileName})
      << "no temporary file is left behind";
  EXPECT_TRUE(log.contains("No device key in"));

  const std::string stored = readText(key);
  auto again = DeviceIdentity::loadOrCreate(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identifier(), first->identifier());
  EXPECT_EQ(again->publicKey(), first->publicKey());
  EXPECT_EQ(readText(key), stored) << "a good key file is never rewritten";

  // Two devices on one machine keep apart by folder.
  PrivateFolder other;
  auto second = DeviceIdentity::loadOrCreate(other.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second->identifier(), first->identifier());
}

TEST(DeviceIdentity, IdentifierIsTheKeyHashOtherToolsDeriveFromTheFile) {
  if (shell("command -v openssl").empty() || shell("command -v sha256sum").empty())
    GTEST_SKIP() << "openssl or sha256sum missing";
  PrivateFolder folder;
  auto identity = DeviceIdentity::loadOrCreate(folder.path());
  ASSERT_TRUE(identity);
  const fs::path key = folder.path() / DeviceIdentity::kKeyFileName;
  // The raw key is the last 32 bytes of the public key's DER form.
  const std::string digest = shell("openssl pkey -in '" + key.string() +
                                   "' -pubout -outform DER | tail -c 32 | sha256sum");
  ASSERT_GE(digest.size(), 32u) << digest;
  // sha256sum prints the digest first.
  EXPECT_EQ(identity->identifierString(), digest.substr(0, 32));
  EXPECT_EQ(identity->identifierString().size(), 2 * peers::kIdentifierSize);
}

TEST(DeviceIdentity, DamagedKeyFileIsSetAsideAndReportedNeverOverwritten) {
  PrivateFolder folder;
  const fs::path key = folder.path() / DeviceIdentity::kKeyFileName;
  auto original = DeviceIdentity::loadOrCreate(folder.path());
  ASSERT_TRUE(original);
  const std::string good = readText(key);

  for (const std::string& damage :
       {good.substr(0, good.size() / 2), std::string("not a key\n"), std::string(),
        std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    writeText(key, damage);
    LogCapture log;
    auto identity = DeviceIdentity::loadOrCreate(folder.path());
    ASSERT_TRUE(identity);
    EXPECT_NE(identity->identifier(), original->identifier());
    EXPECT_EQ(log.count("is damaged"), 1) << damage;
    // The damaged bytes are kept under another name for the user.
    int kept = 0;
    for (const auto& name : entries(folder.path())) {
      if (name.string().starts_with("device-key.pem.corrupt-")) {
        if (readText(folder.path() / name) == damage) ++kept;
        fs::remove(folder.path() / name);
      }
    }
    EXPECT_EQ(kept, 1) << damage;
    EXPECT_EQ(modeOf(key), 0600u);
  }
}

TEST(DeviceIdentity, KeyFileThatCannotBeSetAsideIsLeftAloneAndNoKeyIsUsed) {
  PrivateFolder folder;
  const fs::path key = folder.path() / DeviceIdentity::kKeyFileName;
  fs::create_directory(key);
  writeText(key / "inside", "keep me");
  LogCapture log;
  EXPECT_FALSE(DeviceIdentity::loadOrCreate(folder.path()));
  EXPECT_EQ(readText(key / "inside"), "keep me");
  EXPECT_TRUE(log.contains("Cannot set"));
}

// A link in the key's place could lead anywhere (another user's key, which
// would then be made 0600 through it): it is refused, and left as it is.
TEST(DeviceIdentity, SymlinkedKeyFileIsRefusedNotReplaced) {
  PrivateFolder folder;
  auto original = DeviceIdentity::loadOrCreate(folder.path() / "dotfiles");
  ASSERT_TRUE(original);
  fs::create_directory(folder.path() / "config");
  fs::create_symlink(folder.path() / "dotfiles" / DeviceIdentity::kKeyFileName,
                     folder.path() / "config" / DeviceIdentity::kKeyFileName);
  DeviceIdentity::LoadReport report;
  EXPECT_FALSE(DeviceIdentity::loadOrCreate(folder.path() / "config", &report));
  EXPECT_NE(report.problem.find("is a symbolic link"), std::string::npos) << report.problem;
  EXPECT_TRUE(fs::is_symlink(folder.path() / "config" / DeviceIdentity::kKeyFileName));
}

TEST(DeviceIdentity, KeyFileReadableByOthersIsMadePrivate) {
  PrivateFolder folder;
  const fs::path key = folder.path() / DeviceIdentity::kKeyFileName;
  auto first = DeviceIdentity::loadOrCreate(folder.path());
  ASSERT_TRUE(first);
  ::chmod(key.c_str(), 0644);
  LogCapture log;
  auto again = DeviceIdentity::loadOrCreate(folder.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identifier(), first->identifier());
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_TRUE(log.contains("readable by others"));
}

TEST(PeerKeyFilesConcurrency, ProgramsStartingTogetherAgreeOnOneKey) {
  for (int round = 0; round < 5; ++round) {
    PrivateFolder folder;
    std::vector<std::shared_ptr<const DeviceIdentity>> got(6);
    std::vector<std::thread> threads;
    for (auto& slot : got)
      threads.emplace_back(
          [&slot, &folder] { slot = DeviceIdentity::loadOrCreate(folder.path()); });
    for (auto& t : threads) t.join();
    std::set<std::string> identifiers;
    for (auto& identity : got) {
      ASSERT_TRUE(identity);
      identifiers.insert(identity->identifierString());
    }
    EXPECT_EQ(identifiers.size(), 1u) << "every starter must use the stored key";
    auto stored = DeviceIdentity::loadOrCreate(folder.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->identifierString(), *identifiers.begin());
    EXPECT_EQ(entries(folder.path()).size(), 1u);
  }
}

TEST(DeviceIdentity, ConfigFolderFollowsTheBaseDirectoryRules) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(peers::defaultConfigDirectory(), fs::path("/xdg/config/qur-wtalkie"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(peers::defaultConfigDirectory(), fs::path("/home/someone/.config/qur-wtalkie"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(peers::defaultConfigDirectory(), fs::path("/home/someone/.config/qur-wtalkie"));
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (oldHome)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(DeviceIdentity, FingerprintIsFourGroupsOfBase32) {
  peers::Identifier id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  // Reference: RFC 4648 base32 of bytes a0..a9.
  EXPECT_EQ(peers::fingerprintForIdentifier(id), "UCQ2 FI5E UWTK PKFJ");
  const std::string text = "qur-wtalk!";
  std::copy(text.begin(), text.end(), id.begin());
  EXPECT_EQ(peers::fingerprintForIdentifier(id), "OF2X ELLX ORQW Y2ZB");
  // Bytes past the tenth do not show.
  id[15] ^= 0xff;
  EXPECT_EQ(peers::fingerprintForIdentifier(id), "OF2X ELLX ORQW Y2ZB");
}

TEST(DeviceIdentity, PemRoundTripsAndForeignKeysAreRefused) {
  auto identity = DeviceIdentity::generate();
  ASSERT_TRUE(identity);
  auto back = DeviceIdentity::fromPem(identity->toPem());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier(), identity->identifier());
  // An encrypted key would need a pass phrase: refused, never asked for.
  if (!shell("command -v openssl").empty()) {
    const std::string ec =
        shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
    ASSERT_NE(ec.find("PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(DeviceIdentity::fromPem(ec));
    const std::string encrypted =
        shell("openssl genpkey -algorithm ED25519 -aes-128-cbc -pass pass:secret 2>/dev/null");
    ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
    EXPECT_FALSE(DeviceIdentity::fromPem(encrypted));
  }
}

}  // namespace
}  // namespace qur
