#include "core/string_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/service.h"
#include "temp_dir.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr size_t kCharge = StringListBound::kEntryOverhead;

// A list bounded at three entries of ten characters, its lines and its clock.
struct Bounded {
  steady_clock::time_point now{steady_clock::duration(1'000'000'000)};
  std::vector<std::string> lines;
  StringList list{StringListBound{
      .name = "Packets",
      .max_bytes = 3 * (10 + kCharge),
      .log = [this](std::string_view l) { lines.emplace_back(l); },
      .clock = [this] { return now; },
  }};

  // Ten characters each.
  void push(int n) { list.push_back(std::string(n < 10 ? 9 : 8, 'a') + std::to_string(n)); }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = list.pop_front()) out.push_back(*e);
    return out;
  }
};

TEST(StringListBound, APushPastTheBoundDropsTheOldest) {
  Bounded b;
  for (int n = 0; n < 3; ++n) b.push(n);
  EXPECT_EQ(b.list.dropped(), 0u);
  EXPECT_TRUE(b.lines.empty());

  b.push(3);
  b.push(4);
  EXPECT_EQ(b.list.size(), 3u);
  EXPECT_EQ(b.list.bytes(), 3 * (10 + kCharge));
  EXPECT_EQ(b.list.dropped(), 2u);
  EXPECT_EQ(b.drain(), (std::vector<std::string>{"aaaaaaaaa2", "aaaaaaaaa3", "aaaaaaaaa4"}));
  EXPECT_EQ(b.list.bytes(), 0u);

  // An entry larger than the bound stays, alone: the newest is never dropped.
  b.push(5);
  b.list.push_back(std::string(200, 'b'));
  EXPECT_EQ(b.drain(), (std::vector<std::string>{std::string(200, 'b')}));
  EXPECT_EQ(b.list.dropped(), 3u);
}

TEST(StringListBound, DropsAreLoggedAtMostOnceASecondWithTheirCount) {
  Bounded b;
  for (int n = 0; n < 3; ++n) b.push(n);
  b.push(3);  // the first drop is told at once
  EXPECT_EQ(b.lines, (std::vector<std::string>{"Packets full: 1 oldest entries dropped"}));

  for (int n = 4; n < 10; ++n) b.push(n);  // six more within the second
  b.now += 999ms;
  b.push(10);
  EXPECT_EQ(b.lines.size(), 1u);
  b.now += 1ms;
  b.push(11);
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[1], "Packets full: 8 oldest entries dropped");

  // Drops held back when the flood ends are told while the consumer works
  // through what is left, once the second has passed.
  b.push(12);
  EXPECT_EQ(b.lines.size(), 2u);
  (void)b.list.pop_front();
  EXPECT_EQ(b.lines.size(), 2u);
  b.now += 1s;
  (void)b.list.wait_pop_front({}, 0ms);
  ASSERT_EQ(b.lines.size(), 3u);
  EXPECT_EQ(b.lines[2], "Packets full: 1 oldest entries dropped");
  b.now += 1s;
  b.drain();
  EXPECT_EQ(b.lines.size(), 3u) << "nothing more to tell";
}

TEST(StringListBound, AnUnboundedListKeepsEverything) {
  StringList list;
  for (int n = 0; n < 10'000; ++n) list.push_back(std::string(100, 'x'));
  EXPECT_EQ(list.size(), 10'000u);
  EXPECT_EQ(list.dropped(), 0u);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StringListBound, TheServiceBoundsItsPacketAndEventListsAndLogsTheDrops) {
  TempDir dir;
  ServiceOptions options;
  options.program_folder = dir.path();
  ZUDOZirove service(std::move(options));
  // What a flood of 60 KB datagrams makes of both lists while their
  // consumers are held up: 40 MB of hex text each.
  const std::string datagram(120'000, 'F');
  for (StringList* list : {&service.DvsPacketList, &service.EventQueue}) {
    for (int i = 0; i < 350; ++i) list->push_back(datagram);
    EXPECT_LE(list->size(), (size_t{16} << 20) / datagram.size());
  }
  const std::string log = read_file(dir.path() / "system.log");
  EXPECT_NE(log.find("DvsPacketList full: "), std::string::npos) << log;
  EXPECT_NE(log.find("EventQueue full: "), std::string::npos) << log;
}

}  // namespace
}  // namespace orvalis
