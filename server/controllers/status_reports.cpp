#include "controllers/status_reports.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "controllers/protocol/commands.h"
#include "core/fb.h"

namespace orvalis {

namespace {

// Characters a report must hold: up to the controller's newest event index,
// and up to the key capacity when its length byte says 63 bytes.
constexpr size_t kReportMinChars = 86;
constexpr size_t kReportWithCapacityChars = 120;
constexpr uint8_t kLengthWithCapacity = 0x3F;

// The optional tail is read by the text's length. The GSM byte and the
// modification need more than their own ends (111 and 113 characters, not
// 108 and 110): a report that merely reaches them does not carry them.
constexpr size_t kSecureMinChars = 106;
constexpr size_t kGsmMinChars = 111;
constexpr size_t kModifMinChars = 113;

constexpr size_t kBlockPos = 25;
constexpr size_t kBlockChars = 42;
constexpr uint8_t kFirstVersionWithField = 0x44;
constexpr uint8_t kGsmClockRequest = 0x80;

// The settings block's bytes that FB_DVS keeps, by their position in the
// report, with the statement parameter each fills. vsd and flag1 are read
// apart (a mapped value, two bytes).
struct BlockColumn {
  size_t pos;
  const char* param;
};
constexpr BlockColumn kBlockBytes[] = {
    {25, "stat"}, {27, "v2"}, {29, "v3"},  {31, "v4"},  {33, "v5"},  {35, "v6"},  {37, "v11"},
    {39, "v13"},  {41, "v7"}, {43, "v8"},  {45, "v9"},  {59, "v15"}, {61, "v16"},
};
constexpr size_t kVsdPos = 47;
constexpr size_t kFlag1Pos = 53;
constexpr size_t kVtypePos = 27;
constexpr size_t kVorPos = 29;

constexpr std::string_view kBlockAssignments =
    "stat=:stat,vtype=:v2,vor=:v3,vbt=:v4,vgk=:v5,vbk=:v6,vti=:v7,vto=:v8,vtc=:v9,wint=:v11,"
    "flag3=:v15,flag5=:v16,vsd=:v10,flag1=:v12,flag2=:v13";

// Every field of one report, read before anything changes.
struct Report {
  std::string_view block;
  std::optional<std::string_view> version;  // 67-70, when it begins with AA
  std::optional<uint8_t> version_byte;
  uint8_t status = 0;
  uint8_t rewrite = 0;
  int64_t newest_index = 0;
  std::optional<uint8_t> secure;
  std::optional<uint8_t> gsm;
  std::optional<uint8_t> modif;
  int32_t kcap = 0;
};

// nullopt when the text is too short for a field it must carry, or when a
// field it is read for is no hex.
std::optional<Report> read_report(const PacketView& p) {
  const auto length_low = reply_length_low(p);
  if (!length_low || p.size() < kReportMinChars) return std::nullopt;
  const bool has_capacity = *length_low == kLengthWithCapacity;
  if (has_capacity && p.size() < kReportWithCapacityChars) return std::nullopt;

  Report r;
  const auto block = p.chars(kBlockPos, kBlockChars);
  if (!block || !is_hex_bytes(*block)) return std::nullopt;
  r.block = *block;
  r.status = *p.byte_at(kBlockPos);

  if (p.chars(67, 2) == "AA") {
    r.version_byte = p.byte_at(69);
    if (!r.version_byte) return std::nullopt;
    r.version = p.chars(67, 4);
  }
  const auto rewrite = p.byte_at(77);
  const auto index = p.number(79, 8);
  if (!rewrite || !index) return std::nullopt;
  r.rewrite = *rewrite;
  r.newest_index = static_cast<int64_t>(*index);

  const auto optional_byte = [&p](size_t min_chars, size_t pos, std::optional<uint8_t>& out) {
    if (p.size() < min_chars) return true;
    out = p.byte_at(pos);
    return out.has_value();
  };
  if (!optional_byte(kSecureMinChars, 105, r.secure) || !optional_byte(kGsmMinChars, 107, r.gsm) ||
      !optional_byte(kModifMinChars, 109, r.modif)) {
    return std::nullopt;
  }

  if (has_capacity) {
    // Least significant byte first.
    uint32_t kcap = 0;
    for (size_t pos : {119, 117, 115, 113}) {
      const auto b = p.byte_at(pos);
      if (!b) return std::nullopt;
      kcap = (kcap << 8) | *b;
    }
    r.kcap = static_cast<int32_t>(kcap);
  }
  return r;
}

struct Changes {
  bool block = false;
  bool secure = false;
  bool kcap = false;
  bool any() const { return block || secure || kcap; }
};

// The live values into the entry; notes what FB_DVS must take.
Changes apply_to_entry(TDvs& d, const Report& r) {
  Changes noted;
  if (r.version) {
    if (*r.version_byte >= kFirstVersionWithField && d.version_lb6 != *r.version) {
      d.version_lb6 = *r.version;
    }
  } else if (d.version_lb6 == "0000") {
    d.version_lb6 = "FFFF";
  }
  d.last_evn_id_dvs = r.newest_index;
  d.rewrite = r.rewrite;
  d.status = r.status;
  if (r.secure) {
    if (*r.secure != d.secure) {
      d.secure = *r.secure;
      noted.secure = true;
    }
  } else {
    d.secure = 0;
  }
  if (r.modif) d.modif = *r.modif;
  if (r.kcap != d.kcap) {
    d.kcap = r.kcap;
    noted.kcap = true;
  }
  noted.block = r.block != d.update_lb4;
  return noted;
}

// The UPDATE of the changed parts with its parameters.
std::pair<std::string, DbParams> update_statement(const PacketView& p, const Report& r,
                                                  const Changes& noted, std::string_view device_id) {
  std::string list;
  DbParams params;
  const auto add = [&list](std::string_view assignments) {
    if (!list.empty()) list += ',';
    list += assignments;
  };
  if (noted.block) {
    add(kBlockAssignments);
    // The block was checked to be hex when it was read.
    for (const BlockColumn& c : kBlockBytes) params.push_back({c.param, int32_t{*p.byte_at(c.pos)}});
    const uint8_t vsd = *p.byte_at(kVsdPos);
    params.push_back({"v10", int32_t{vsd == 1 || vsd == 2 ? vsd : uint8_t{0}}});
    params.push_back({"v12", static_cast<int32_t>(*p.number(kFlag1Pos, 4))});
  }
  if (noted.secure) {
    add("ctr=:v17");
    params.push_back({"v17", int32_t{*r.secure}});  // only a read secure mode changes
  }
  if (noted.kcap) {
    add("kcap=:v18");
    params.push_back({"v18", r.kcap});
  }
  params.push_back({"id", device_id});
  return {"UPDATE fb_dvs SET " + list + " WHERE id=:id", std::move(params)};
}

// Runs the statement on the dispatcher's connection. False after a failure.
bool write(StatusReportContext& ctx, const std::string& sql, const DbParams& params) {
  return ctx.conn.db.autocommit(sql, params, [&ctx](const std::exception& e) {
    ctx.logs.MainLog("[TUDPMainThread][0x0E]" + std::string(e.what()));
  });
}

}  // namespace

bool StatusClockAnswer(DeviceCache& cache, std::string_view device_id, const LocalClock& clock) {
  const auto now = clock.wall();
  return cache.update(device_id, [&](TDvs& d) { d.lasttimesync = now; });
}

StatusReportResult ApplyStatusReport(StatusReportContext& ctx, std::string_view packet,
                                     std::string_view device_id) {
  const PacketView p(packet);
  if (reply_command(p) != CMD_STATUS || reply_sub(p) != STATUS_SUB_REPORT) {
    return StatusReportResult::NotStatusReport;
  }
  const auto report = read_report(p);
  if (!report) return StatusReportResult::Dropped;

  Changes noted;
  if (!ctx.cache.update(device_id, [&](TDvs& d) { noted = apply_to_entry(d, *report); })) {
    return StatusReportResult::NotCached;
  }

  if (noted.any()) {
    const auto [sql, params] = update_statement(p, *report, noted, device_id);
    if (!write(ctx, sql, params)) return StatusReportResult::DatabaseFailure;
  }

  const bool gsm_mode = report->gsm && is_dvs_gsm(device_id);
  if (noted.block || gsm_mode) {
    ctx.cache.update(device_id, [&](TDvs& d) {
      if (noted.block) {
        d.update_lb4 = report->block;
        d.vtype = *p.byte_at(kVtypePos);
        d.vor = *p.byte_at(kVorPos);
      }
      if (gsm_mode) d.gsmmode = static_cast<int8_t>(*report->gsm & 0x7F);
    });
  }
  if (report->gsm && (*report->gsm & kGsmClockRequest) && ctx.send_forced_udp) {
    ctx.send_forced_udp(device_id,
                        status_payload(time_hex(0, ctx.clock), packet_stamp(ctx.clock)));
  }
  return StatusReportResult::Applied;
}

}  // namespace orvalis
