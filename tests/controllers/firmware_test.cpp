/*
 * Checks a firmware upload in three stages: reading a container file, planning its block and
 * finish payloads, and sending them to a scripted controller on loopback. The first two call the
 * functions directly; the third runs a real link, dispatcher and upload. There a payload leaves
 * FirmwareUploads through the link, the controller's script picks the reply, and the reply returns
 * through the reader and dispatcher into pending_.firmware. These parts run concurrently, so a
 * test places the container, starts the controller, then the upload, and judges the outcome after
 * ended() has waited.
 */
#include "controllers/firmware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/protocol/packet.h"
#include "controllers/watchdog.h"
#include "core/files.h"
#include "fwm_fixture.h"
#include "link_fakes.h"
#include "link_parts.h"
#include "pending_dispatch.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::block_hex;
using testing::build_container;
using testing::build_module;
using testing::Bytes;
using testing::ContainerSpec;
using testing::example_image;
using testing::example_payloads;
using testing::md5_bytes;
using testing::ModuleSpec;
using testing::scramble;
using testing::ScriptedController;
using testing::substitutions_text;
using testing::test_substitutions;
using testing::two_modules;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kDvs3A = "000B3A000031";  // family 3A: modification 4 when none is known
constexpr const char* kDvs3B = "000B3B000032";  // family 3B: modification 5
constexpr const char* kDvs3D = "000B3D000033";  // no modification of its own

// ---------------------------------------------------------------- the container

TEST(FwmSubstitutionsSetting, TakesTwentyPermutationsAndRefusesAnythingElse) {
  const FwmSubstitutions subs = test_substitutions();
  const std::string good = substitutions_text(subs);
  const auto parsed = fwm_substitutions(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sets, subs.sets);

  // Cutting at the last comma drops the twentieth string and leaves the other nineteen intact, so
  // the count is the sole thing wrong.
  const std::string nineteen = good.substr(0, good.rfind(','));
  std::string repeated_digit = good;
  // The first string now holds one digit twice and lacks another, so it keeps its length and
  // alphabet but is no permutation.
  repeated_digit[0] = repeated_digit[1];
  std::string lower_case = good;
  lower_case[good.find_first_of("ABCDEF")] += 'a' - 'A';
  // The case that appends sets[0][0] has twenty-one strings, each a valid permutation; the one
  // with a trailing comma has an empty string after the twentieth. Both must fail on the count or
  // the empty entry, not be cut to twenty.
  for (const std::string& bad : {std::string(), nineteen, good + "," + subs.sets[0][0], repeated_digit, lower_case,
                                 good + ","}) {
    EXPECT_FALSE(fwm_substitutions(bad)) << bad;
  }
}

TEST(FwmDescramble, UndoesTheMakersScrambleWithTheSetOfEachPosition) {
  const FwmSubstitutions subs = test_substitutions();
  Bytes plain;
  for (int i = 0; i < 256; ++i) plain.push_back(static_cast<uint8_t>(i));  // every byte in every set
  EXPECT_EQ(fwm_descramble(scramble(plain, subs), subs), plain);
  // Position 0 by hand: FF maps to the places of F in the two strings of set
  // 0, low nibble from the second, swapped.
  const Bytes ff{0xFF};
  const auto high = subs.sets[0][0].find('F');
  const auto low = subs.sets[0][1].find('F');
  // If F stood at place 3 of the first string and place 10 of the second, the byte would be (10 <<
  // 4) | 3 = 0xA3. Expecting the places themselves checks the direction of the lookup, which a
  // round trip through scramble() could not tell apart from its inverse.
  EXPECT_EQ(fwm_descramble(ff, subs), Bytes{static_cast<uint8_t>((low << 4) | high)});
}

// Fixture that builds a container from a spec, writes it to one fixed path and reads it back with
// the substitutions it was scrambled with. Each read() replaces the file of the one before, so a
// test can run many specs in a row.
class FwmReading : public ::testing::Test {
 protected:
  // A modif of 0 stands for a controller whose modification is not known; the reader then derives
  // it from the family in the device id, where that family has one.
  std::variant<FwmModule, std::string> read(const ContainerSpec& c, std::string_view device = kDvs3A,
                                             uint8_t modif = 0) {
    write_file(path_, build_container(c, subs_));
    return read_fwm(path_, device, modif, &subs_);
  }
  // Folds both outcomes into one string, so a container that is wrongly accepted shows up as
  // "(module)" in a comparison with the expected error text.
  static std::string text(const std::variant<FwmModule, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(module)";
  }

  const FwmSubstitutions subs_ = test_substitutions();
  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  const fs::path path_ = dir_.path() / "dvs.fwm";
};

TEST_F(FwmReading, TakesTheModuleOfTheControllersModification) {
  struct Case {
    const char* device;
    uint8_t modif;
    uint8_t image_byte;
  };
  // With modif 0 the family decides: 3A gives 4 and 3B gives 5. A known modification wins over the
  // family, so 3B with 4 gets the module of 0x44 bytes. The two images differ in length as well as
  // in content, 300 bytes against 200.
  for (const Case& c : {Case{kDvs3A, 0, 0x44}, Case{kDvs3B, 0, 0x55}, Case{kDvs3D, 5, 0x55}, Case{kDvs3B, 4, 0x44}}) {
    const auto r = read({.modules = two_modules()}, c.device, c.modif);
    ASSERT_TRUE(std::holds_alternative<FwmModule>(r)) << c.device << " " << text(r);
    const FwmModule& m = std::get<FwmModule>(r);
    EXPECT_EQ(m.image, Bytes(c.image_byte == 0x44 ? 300 : 200, c.image_byte)) << c.device;
    EXPECT_EQ(m.start, 0x1000u);
    EXPECT_EQ(m.finish1, 0xC0DE0001u);
  }
}

TEST_F(FwmReading, EndsWithTheTextOfTheFirstFailedCheck) {
  // Changes the first module of a fresh pair and leaves the second valid, so the error comes from
  // the module that the upload would pick.
  const auto with = [](std::function<void(ModuleSpec&)> change) {
    auto modules = two_modules();
    change(modules[0]);  // the module of modification 4, a 3A controller's
    return ContainerSpec{.modules = modules};
  };
  struct Case {
    const char* what;
    ContainerSpec container;
    std::string device;
    uint8_t modif;
    std::string result;
  };
  // A case breaks one thing and leaves the earlier checks satisfied, so the text also pins the
  // order of the checks. With the extra byte the file has 631 bytes, but the text names the 630
  // worked out from the contents. The family cases renumber the module to 2 and therefore also ask
  // for 2; with modif 0 the search would end at "not found" before the family is looked at.
  const std::vector<Case> cases = {
      {"version 2", {.version = 2, .modules = two_modules()}, kDvs3A, 0, "Ошибка FWM: Версия контейнера = 2"},
      {"one module", {.modules = {ModuleSpec{}}}, kDvs3A, 0, "Ошибка FWM: Число МП = 1"},
      // 18 + 4 x 2 + both modules (16 + 36 + 300, 16 + 36 + 200).
      {"a byte too many", {.modules = two_modules(), .extra_bytes = 1}, kDvs3A, 0, "Ошибка FWM: Размер = 630"},
      {"container digest", {.modules = two_modules(), .bad_digest = true}, kDvs3A, 0, "Ошибка FWM: CRC не совпадает"},
      {"no modification", {.modules = two_modules()}, kDvs3D, 0, "Ошибка FWM: Модификация = 0"},
      {"no such module", {.modules = two_modules()}, kDvs3D, 7, "Ошибка FWM: Модификация не найдена (7)"},
      {"format", with([](ModuleSpec& m) { m.format = 2; }), kDvs3A, 0, "Неверный формат файла: код 1"},
      {"short header", with([](ModuleSpec& m) { m.header_digits = 54; }), kDvs3A, 0, "Неверный формат файла: код 2"},
      {"C with A", with([](ModuleSpec& m) { m.a = 1; }), kDvs3A, 0, "Неверный формат файла: код 3"},
      {"C with B", with([](ModuleSpec& m) { m.b = 1; }), kDvs3A, 0, "Неверный формат файла: код 3"},
      {"A with B", with([](ModuleSpec& m) { m.c = 0, m.a = 1, m.b = 1; }), kDvs3A, 0, "Неверный формат файла: код 4"},
      {"no finish word", with([](ModuleSpec& m) { m.c = 0; }), kDvs3A, 0, "Неверный формат файла: код 5"},
      {"module digest", with([](ModuleSpec& m) { m.bad_digest = true; }), kDvs3A, 0, "Неверный формат файла: CRC"},
      {"family 3B module", with([](ModuleSpec& m) { m.modif = 2, m.family = 1; }), kDvs3A, 2,
       "Данная прошивка не предназначена для выбранного контроллера"},
      {"family 3A module", with([](ModuleSpec& m) { m.modif = 2, m.family = 2; }), kDvs3B, 2,
       "Данная прошивка не предназначена для выбранного контроллера"},
      // A header longer than the module would have the image start past its
      // end; an empty image would write nothing but fill.
      {"header past the end", with([](ModuleSpec& m) { m.image = Bytes(10, 1), m.header_digits = 200, m.header_bytes = 36; }), kDvs3A, 0,
       "Ошибка FWM: Ошибка извлечения"},
      {"empty image", with([](ModuleSpec& m) { m.image.clear(), m.header_digits = 64; }), kDvs3A, 0, "Ошибка FWM: Ошибка извлечения"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(read(c.container, c.device, c.modif)), c.result) << c.what;
  }
  // Family 3A with a module of any family and a low modification is taken.
  EXPECT_EQ(text(read(with([](ModuleSpec& m) { m.modif = 2, m.family = 2; }), kDvs3A, 2)), "(module)");
}

TEST_F(FwmReading, AFileThatCannotBeReadEndsTheUpload) {
  EXPECT_EQ(text(read_fwm(dir_.path() / "none.fwm", kDvs3A, 0, &subs_)), "Ошибка FWM: Файл не найден");
  // A link in the folder is not followed to a file elsewhere.
  const fs::path outside = dir_.path() / "outside.fwm";
  write_file(outside, build_container({.modules = two_modules()}, subs_));
  fs::create_symlink(outside, path_);
  EXPECT_EQ(text(read_fwm(path_, kDvs3A, 0, &subs_)), "Ошибка FWM: Файл не найден");
  // Removes the link and not its target, so that the next write creates a plain file at path_.
  fs::remove(path_);
  // Too short for a header, or no substitution strings to read it with.
  write_file(path_, Bytes{1, 2, 3});
  EXPECT_EQ(text(read_fwm(path_, kDvs3A, 0, &subs_)), "Ошибка FWM: Общая ошибка");
  write_file(path_, build_container({.modules = two_modules()}, subs_));
  // The container just written is valid, so the null substitutions alone account for this text.
  EXPECT_EQ(text(read_fwm(path_, kDvs3A, 0, nullptr)), "Ошибка FWM: Общая ошибка");
}

// ---------------------------------------------------------------- the write

TEST(FwChecksum, SumsLittleEndianWordsAndFoldsTwice) {
  struct Case {
    Bytes image;
    uint32_t sum;
  };
  const Bytes ones(4, 0xFF);
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Traces of the folds, high half added to low half: two words of ones sum to 1FFFFFFFE, and 1 +
  // FFFFFFFE = FFFFFFFF. With 1 more the sum is 1FFFFFFFF, the first fold gives 100000000 and the
  // second 1. Three words of ones and 2 sum to 2FFFFFFFF, which folds to 100000001 and then to 2.
  // A single fold truncated to 32 bits would give 0 and 1 in these last two cases.
  for (const Case& c : {
           Case{{}, 0},
           Case{{0x01, 0x02, 0x03}, 0x00030201},  // a short last word
           Case{{0x10, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}, 0x04030211},
           Case{join({ones, ones}), 0xFFFFFFFF},                        // one fold
           Case{join({ones, ones, {0x01, 0, 0, 0}}), 0x00000001},       // the first fold carries
           Case{join({ones, ones, ones, {0x02, 0, 0, 0}}), 0x00000002},
       }) {
    EXPECT_EQ(fw_checksum(c.image), c.sum) << bytes_to_hex(c.image);
  }
}

TEST(FwBlocks, PlanTheSectorErasesThePaddingAndTheFill) {
  const FwmModule m{.finish2 = 0, .finish1 = 0xC0DE0001, .start = 0x1000, .image = example_image()};
  std::vector<std::string> payloads;
  for (const FwBlock& b : plan_fw_blocks(m.image, m.start)) payloads.push_back(fw_block_payload(b));
  // The finish comes after the blocks, as it does on the wire, so the list can be compared with
  // what a controller receives.
  payloads.push_back(fw_finish_payload(m));
  EXPECT_EQ(payloads, example_payloads());

  // Without C the finish names A.
  const FwmModule with_a{.finish2 = 0x0A0B0C0D, .finish1 = 0, .start = 0x20, .image = {1, 2, 3, 4, 5}};
  // finish2 goes high byte first, the three words after it low byte first. The start is 0x20, and
  // 0x24 is where the second and last word of the five-byte image begins. The checksum is
  // 0x04030201 + 0x00000005 = 0x04030206, sent as 06020304.
  EXPECT_EQ(fw_finish_payload(with_a), "BF0002" "0A0B0C0D" "20000000" "24000000" "06020304");
}

TEST(FwBlocks, EraseModesFollowTheSectorsTheImageSpans) {
  struct Case {
    size_t size;
    // (block index, mode) of every erase; the other blocks write only.
    std::vector<std::pair<size_t, uint8_t>> erases;
    size_t fill;
  };
  const std::vector<Case> cases = {
      // Under one block: the padded block, then fill down to a countdown of 1.
      {100, {{0, FW_MODE_ERASE_4K}}, 98},
      // Two 4 KB sectors: the second erased at block 32.
      {4096 + 128, {{0, FW_MODE_ERASE_4K}, {32, FW_MODE_ERASE_4K}}, 31},
      // Exactly 64 KB: one 64 KB erase, then fill to the end of its 512 blocks.
      {65536, {{0, FW_MODE_ERASE_64K}}, 0},
      // 64 KB and 4 KB more: the 64 KB sector first, then a 4 KB one at 512.
      {65536 + 4096, {{0, FW_MODE_ERASE_64K}, {512, FW_MODE_ERASE_4K}}, 0},
  };
  // Blocks carry 128 bytes, so a 4 KB sector is 32 blocks and a 64 KB one 512. An image of 4096 +
  // 128 bytes takes 33 blocks, and 31 of fill complete the second sector at 64. For 65536 + 4096
  // bytes, block 512 is the first past the 64 KB sector, hence the second erase there.
  for (const Case& c : cases) {
    const auto blocks = plan_fw_blocks(Bytes(c.size, 0x11), 0);
    std::vector<std::pair<size_t, uint8_t>> erases;
    size_t fill = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].mode != FW_MODE_WRITE) erases.emplace_back(i, blocks[i].mode);
      // A padded last block still carries image bytes and is not counted; fill blocks carry none.
      if (!blocks[i].image) ++fill;
    }
    EXPECT_EQ(erases, c.erases) << c.size;
    EXPECT_EQ(fill, c.fill) << c.size;
  }
}

// ---------------------------------------------------------------- the upload over the link

// The link with its reader, the packet dispatcher on its own thread with the
// replies to pending operations, and the uploads writing into webtemp.
class FirmwareUpload : public ::testing::Test {
 protected:
  // The reader is made here with port 0, which lets the system choose a free port;
  // start_controller() needs that port, so it can be called from the test body but not earlier.
  void SetUp() override {
    parts_.loop.start();
    reader_ = link_->make_udp_reader(0, "127.0.0.1");
    fs::create_directory(webtemp_);
    TDvs d;
    // The cache entry carries the scripted controller's own address, which is how payloads sent to
    // kDvs3A reach it.
    d.ip_lb7 = dvs_.udp().ip();
    d.port = dvs_.udp().port();
    d.nmode = 1;
    d.modif = 4;
    link_->cache().insert_or_assign(kDvs3A, d);
    reader_->activate();
    dispatch_.start();
  }
  // Stops the users before what they use: the script reads fixture members, the uploads send
  // through the link and wait for replies, and the dispatcher handles what the reader takes in.
  // The loop that everything runs on goes last.
  void TearDown() override {
    dvs_.stop();
    uploads_.reset();
    dispatch_.stop();
    reader_->deactivate();
    parts_.loop.stop();
  }

  // Returned by value so that a test can replace the clock or the sender before handing it to
  // uploads().
  FirmwareDeps deps() {
    return FirmwareDeps{
        .firmware = pending_.firmware,
        .cache = link_->cache(),
        .send = send_through_link(*link_),
        .substitutions = subs_,
    };
  }
  // Each call replaces uploads_ and destroys the previous object, so references from earlier calls
  // dangle. A test that needs a second upload on the same object must go through uploads_ or a
  // kept reference.
  FirmwareUploads& uploads(FirmwareDeps d) {
    uploads_ = std::make_unique<FirmwareUploads>(std::move(d), webtemp_);
    return *uploads_;
  }
  FirmwareUploads& uploads() { return uploads(deps()); }

  // The example image as the module of modification 4.
  void put_container(const std::string& name = "dvs.fwm") {
    write_file(webtemp_ / name, build_container({.modules = two_modules(example_image())}, subs_));
  }
  void start_controller(ScriptedController::Script script) { dvs_.start(reader_->local_port(), std::move(script)); }
  // Acknowledges every block and the finish.
  std::string accept(const std::string& payload) const { return dvs_.reply(payload.substr(0, 2)); }

  // Waits up to 60 s of real time for the upload to finish and only then takes the snapshot, so
  // the result and the running flag belong to the finished upload. A timeout fails the test but
  // does not stop it.
  FirmwareState::Snapshot ended() {
    EXPECT_TRUE(uploads_->wait(60s));
    return pending_.firmware.snapshot();
  }
  uint8_t flag() { return link_->cache().find(kDvs3A).value().flag; }

  // The order of the members matters: webtemp_, link_ and dispatch_ are built from parts_, and
  // pending_ refers into dispatch_. uploads_ is last and thus destroyed first, before anything it
  // refers to.
  const FwmSubstitutions subs_ = test_substitutions();
  testing::LinkParts parts_;
  const fs::path webtemp_ = parts_.dir.path() / "webtemp";
  std::unique_ptr<ControllerLink> link_ = parts_.make_link(1s);
  std::unique_ptr<UdpReader> reader_;
  testing::PendingDispatch dispatch_{parts_, *link_};
  PendingOperations& pending_ = dispatch_.pending;
  ScriptedController dvs_{kDvs3A, "127.0.0.21"};
  std::unique_ptr<FirmwareUploads> uploads_;
};

TEST_F(FirmwareUpload, WritesEveryBlockAndFinishesWithTheChecksum) {
  put_container();
  // What the JSON API and the pages see at each block the controller gets.
  std::vector<FirmwareState::Snapshot> seen;
  uint8_t flag_during = 0;
  start_controller([&](const std::string& payload, size_t index) {
    // The image takes the first 8 blocks; the fill and the finish that follow are left out of the
    // snapshots.
    if (index < 8) seen.push_back(pending_.firmware.snapshot());
    if (index == 0) flag_during = flag();
    return accept(payload);
  });
  ASSERT_EQ(uploads().start("dvs.fwm", kDvs3A), FirmwareStart::started);

  const auto end = ended();
  EXPECT_EQ(dvs_.received(), example_payloads());
  EXPECT_EQ(end, (FirmwareState::Snapshot{.FirmwareRunning = false, .FirmwareDvs = "", .FirmwareLastDvs = kDvs3A,
                                          .FirmwareProgress = 100, .FirmwareResult = "", .FirmwareAck = 0}));
  // Percentages are rounded down: 3 of 8 blocks are 37.5 and show as 37, 7 of 8 are 87.5 and show
  // as 87.
  std::vector<uint8_t> progress;
  for (const auto& s : seen) {
    EXPECT_TRUE(s.FirmwareRunning);
    EXPECT_EQ(s.FirmwareDvs, kDvs3A);
    EXPECT_EQ(s.FirmwareLastDvs, "");
    progress.push_back(s.FirmwareProgress);
  }
  // Acknowledged blocks of the 8 of the image, before each is sent.
  EXPECT_THAT(progress, ElementsAre(0, 12, 25, 37, 50, 62, 75, 87));
  EXPECT_EQ(flag_during, DVS_FLAG_FIRMWARE);
  EXPECT_EQ(flag(), 0);
  EXPECT_FALSE(fs::exists(webtemp_ / "dvs.fwm"));
}

TEST_F(FirmwareUpload, ARefusalEndsTheUploadWithItsText) {
  struct Case {
    const char* what;
    std::function<std::string(const ScriptedController&, const std::string&, size_t)> answer;
    size_t sent;
    std::string result;
  };
  // The count in each case is the index of the refused payload plus one, because nothing may
  // follow a refusal. The finish is number 33, after the 32 blocks of one 4 KB sector, and its
  // refusal has a text of its own.
  const std::vector<Case> cases = {
      {"third block refused", [](const ScriptedController& c, const std::string& p,
                                 size_t i) { return c.reply(p.substr(0, 2), i == 2 ? "01" : "F0"); },
       3, std::string(FW_RESULT_REFUSED)},
      // A block error turns the waiting state into a refusal.
      {"block error", [](const ScriptedController& c, const std::string& p,
                         size_t i) { return i == 1 ? c.reply("AD", "00") : c.reply(p.substr(0, 2)); },
       2, std::string(FW_RESULT_REFUSED)},
      {"finish refused", [](const ScriptedController& c, const std::string& p,
                            size_t) { return c.reply(p.substr(0, 2), p.starts_with("BF") ? "05" : "F0"); },
       33, std::string(FW_RESULT_CHECKSUM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed on each pass, since the upload before it deleted the file.
    put_container();
    start_controller([&](const std::string& payload, size_t index) { return c.answer(dvs_, payload, index); });
    ASSERT_EQ(uploads().start("dvs.fwm", kDvs3A), FirmwareStart::started);
    const auto end = ended();
    EXPECT_EQ(dvs_.received().size(), c.sent);
    EXPECT_EQ(end.FirmwareResult, c.result);
    EXPECT_FALSE(end.FirmwareRunning);
    EXPECT_EQ(flag(), 0);
    EXPECT_FALSE(fs::exists(webtemp_ / "dvs.fwm"));
    // The script refers to this pass's case, so it has to end here, and the controller must be
    // stopped before it can be started with the next script.
    dvs_.stop();
  }
}

TEST_F(FirmwareUpload, ASilentControllerGetsEachBlockFourTimesTenSecondsApart) {
  put_container();
  start_controller([](const std::string&, size_t) { return std::string(); });
  // Virtual time: it moves only while the upload sleeps.
  std::atomic<int64_t> now_ms{0};
  std::vector<int64_t> sent_at;
  FirmwareDeps d = deps();
  d.clock.now = [&] { return std::chrono::steady_clock::time_point(milliseconds(now_ms.load())); };
  // Advances the virtual clock and returns at once, so more than half a minute of waiting costs
  // almost no real time.
  d.clock.sleep = [&](const std::stop_token&, milliseconds step) {
    now_ms += step.count();
    return true;
  };
  // The capture copies the original sender before the assignment takes effect; calling d.send from
  // the lambda instead would make it call itself.
  d.send = [&, real = d.send](std::string_view id, std::string_view payload) {
    sent_at.push_back(now_ms.load());
    real(id, payload);
  };
  ASSERT_EQ(uploads(std::move(d)).start("dvs.fwm", kDvs3A), FirmwareStart::started);

  const auto end = ended();
  EXPECT_EQ(end.FirmwareResult, FW_RESULT_TIMEOUT);
  EXPECT_FALSE(end.FirmwareRunning);
  EXPECT_EQ(end.FirmwareProgress, 0);
  // One send and three repeats at 10 s intervals. The upload gives up after the fourth wait,
  // without moving on to the second block.
  EXPECT_THAT(sent_at, ElementsAre(0, 10000, 20000, 30000));
  // The last datagram may still be on its way.
  for (int look = 0; look < 200 && dvs_.received().size() < 4; ++look) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(dvs_.received(), ::testing::Each(example_payloads()[0]));
  EXPECT_EQ(flag(), 0);
  EXPECT_FALSE(fs::exists(webtemp_ / "dvs.fwm"));
}

TEST_F(FirmwareUpload, AControllerThatKeepsRestartingCannotHoldTheUploadForEver) {
  put_container();
  // Every block is answered with an accepted restart: neither acceptance nor
  // refusal, so the block goes again, a bounded number of times.
  start_controller([&](const std::string&, size_t) { return dvs_.reply("DC"); });
  ASSERT_EQ(uploads().start("dvs.fwm", kDvs3A), FirmwareStart::started);

  const auto end = ended();
  EXPECT_EQ(end.FirmwareResult, FW_RESULT_TIMEOUT);
  EXPECT_FALSE(end.FirmwareRunning);
  // The first send plus the bounded repeats. Without that bound the prompt replies would keep the
  // upload from ever reaching its timeout.
  EXPECT_EQ(dvs_.received().size(), 1u + TFWThread::kOtherResends);
}

TEST_F(FirmwareUpload, TheEndLeavesAMarkSetMeanwhileByAnotherPart) {
  put_container();
  start_controller([&](const std::string& payload, size_t index) {
    // The watchdog drops the controller during the upload.
    if (index == 0) link_->cache().update(kDvs3A, [](TDvs& d) { d.flag = 4; });
    return accept(payload);
  });
  ASSERT_EQ(uploads().start("dvs.fwm", kDvs3A), FirmwareStart::started);
  EXPECT_EQ(ended().FirmwareResult, "");
  // An upload that finds its own mark at the end resets it to 0; here the mark is 4 by then and
  // has to stay, or the controller would look available again.
  EXPECT_EQ(flag(), 4);
}

TEST_F(FirmwareUpload, OneUploadAtATime) {
  put_container();
  put_container("other.fwm");
  FirmwareUploads& one = uploads();
  std::vector<FirmwareStart> second;
  start_controller([&](const std::string& payload, size_t index) {
    if (index == 0) {
      // Called while the first block is still unanswered, so the first upload is certain to be
      // running. The second attempt names a controller that is not in the cache and must be told
      // busy all the same: the limit is one upload overall, not one per controller.
      second.push_back(one.start("other.fwm", kDvs3A));
      second.push_back(one.start("other.fwm", kDvs3B));
    }
    return accept(payload);
  });
  ASSERT_EQ(one.start("dvs.fwm", kDvs3A), FirmwareStart::started);
  const auto end = ended();
  // Read under the controller's lock, after all it was sent: then its
  // notes of the first block are seen too.
  EXPECT_EQ(dvs_.received(), example_payloads());
  EXPECT_THAT(second, ElementsAre(FirmwareStart::busy, FirmwareStart::busy));
  EXPECT_EQ(end.FirmwareResult, "");
  EXPECT_EQ(end.FirmwareLastDvs, kDvs3A);
  // The refused upload's file is left to its owner; the next upload takes it.
  ASSERT_TRUE(fs::exists(webtemp_ / "other.fwm"));
  dvs_.stop();
  start_controller([&](const std::string& payload, size_t) { return accept(payload); });
  // Goes through uploads_ and not uploads(), to show that the same object takes a new upload once
  // the last has ended.
  ASSERT_EQ(uploads_->start("other.fwm", kDvs3A), FirmwareStart::started);
  EXPECT_EQ(ended().FirmwareResult, "");
  EXPECT_FALSE(fs::exists(webtemp_ / "other.fwm"));
}

TEST_F(FirmwareUpload, OnlyAPlainFileNameInWebtempIsTaken) {
  put_container();
  // Names with a separator are refused even where the path would lead back to the file in webtemp,
  // as "./dvs.fwm" does.
  for (const char* name : {"", ".", "..", "../dvs.fwm", "webtemp/dvs.fwm", "/etc/passwd", "./dvs.fwm"}) {
    EXPECT_EQ(uploads().start(name, kDvs3A), FirmwareStart::bad_name) << name;
  }
  // An id has exactly 12 hex digits: these have none, 11, 13, a G in the last place, and a path.
  for (const char* device : {"", "000B3A00003", "000B3A0000311", "000B3A00003G", "../../etc/x"}) {
    EXPECT_EQ(uploads().start("dvs.fwm", device), FirmwareStart::bad_name) << device;
  }
  EXPECT_FALSE(pending_.firmware.running());
  EXPECT_TRUE(fs::exists(webtemp_ / "dvs.fwm"));

  // A link in webtemp to a file elsewhere is neither read nor followed when
  // the upload removes its file.
  const fs::path outside = parts_.dir.path() / "outside.fwm";
  write_file(outside, build_container({.modules = two_modules(example_image())}, subs_));
  fs::create_symlink(outside, webtemp_ / "link.fwm");
  // The controller would accept whatever it got, so an empty received() later means that nothing
  // was sent and not that it was refused.
  start_controller([&](const std::string& payload, size_t) { return accept(payload); });
  ASSERT_EQ(uploads().start("link.fwm", kDvs3A), FirmwareStart::started);
  EXPECT_EQ(ended().FirmwareResult, "Ошибка FWM: Файл не найден");
  EXPECT_TRUE(dvs_.received().empty());
  EXPECT_TRUE(fs::exists(outside));
  // symlink_status looks at the link itself, so a link left behind would be noticed whether or not
  // its target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(webtemp_ / "link.fwm")));
}

TEST_F(FirmwareUpload, AContainerThatFailsItsChecksIsDeletedAndNothingIsSent) {
  write_file(webtemp_ / "dvs.fwm", build_container({.version = 2, .modules = two_modules()}, subs_));
  start_controller([&](const std::string& payload, size_t) { return accept(payload); });
  // The start succeeds although the container is bad: its checks belong to the upload itself, and
  // their outcome is reported in FirmwareResult.
  ASSERT_EQ(uploads().start("dvs.fwm", kDvs3A), FirmwareStart::started);
  const auto end = ended();
  EXPECT_EQ(end.FirmwareResult, "Ошибка FWM: Версия контейнера = 2");
  EXPECT_EQ(end.FirmwareLastDvs, kDvs3A);
  EXPECT_TRUE(dvs_.received().empty());
  EXPECT_FALSE(fs::exists(webtemp_ / "dvs.fwm"));
  EXPECT_EQ(flag(), 0);
}

}  // namespace
}  // namespace orvalis
