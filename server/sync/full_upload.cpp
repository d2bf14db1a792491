#include "sync/full_upload.h"

#include <array>
#include <exception>
#include <utility>

#include "controllers/protocol/bus_frame.h"
#include "controllers/protocol/packet.h"
#include "sync/key_queries.h"

namespace orvalis {
namespace {

std::string byte_hex(uint8_t b) {
  const std::array<uint8_t, 1> one{b};
  return bytes_to_hex(one);
}

// Collects the records of one kind of key into batches. A batch goes out as
// soon as it holds `size` records or more after a key (so a Gen1 key with two
// schedules may make it one longer); what is left after the last key goes
// out as the last batch.
class KeyBatches {
 public:
  KeyBatches(std::vector<UploadCommand>& out, Generation gen, std::string step_code, const AwaitStep& step,
             const AwaitStep& last_step)
      : out_(out),
        gen_(gen),
        code_(gen == Generation::Gen1 ? "C1" : "C2"),
        step_code_(std::move(step_code)),
        step_(step),
        last_step_(last_step),
        size_(gen == Generation::Gen1 ? GEN1_KEY_BATCH : KEY8_KEY_BATCH) {}

  void add(const std::vector<std::string>& records) {
    for (const std::string& r : records) records_ += r;
    count_ += records.size();
    if (count_ >= size_) flush(step_);
  }
  void finish() {
    if (count_ > 0) flush(last_step_);
  }

 private:
  void flush(const AwaitStep& step) {
    out_.push_back({code_, step_code_, step, key_records_payload(gen_, records_, "")});
    records_.clear();
    count_ = 0;
  }

  std::vector<UploadCommand>& out_;
  const Generation gen_;
  const std::string code_;
  const std::string step_code_;
  const AwaitStep step_;
  const AwaitStep last_step_;
  const size_t size_;
  std::string records_;
  size_t count_ = 0;
};

void add_host_user_blocks(std::vector<UploadCommand>& out, const std::vector<int64_t>& codes) {
  std::string block;
  size_t rows = 0;
  for (int64_t code : codes) {
    block += host_user_entry(code);
    ++rows;
    if (rows % HOST_USER_BLOCK == 0 && rows <= HOST_USER_BLOCK * HOST_USER_BLOCKS_CUT) {
      out.push_back({"C3", "0C3", STEP_HOST_USER_BLOCK, host_users_payload(rows == HOST_USER_BLOCK, block)});
      block.clear();
    }
  }
  if (!block.empty()) {
    out.push_back({"C3", "0C3", STEP_LAST_HOST_USER_BLOCK, host_users_payload(rows < HOST_USER_BLOCK, block)});
  }
}

std::string error_of(std::string_view step_code, const std::exception& e) {
  return upload_error(FUP, step_code, e.what());
}

// Step codes of the bus path.
constexpr std::string_view BUS_STEP_PORT = "000";
constexpr std::string_view BUS_STEP_STATE = "007";
constexpr std::string_view BUS_STEP_KEYS = "0C2";

// One bus exchange that must be answered with status 0; false, with the
// step's error text set, when it was not.
bool bus_exchange(TUpdateThread& w, const BusLine& bus, uint32_t serial, std::string_view text,
                  std::chrono::milliseconds timeout, std::string_view step_code) {
  std::string records;
  try {
    records = bus.send(text, timeout, serial);
  } catch (const std::exception&) {
    // A failed exchange counts as no answer.
  }
  const std::string outcome = bus_status_outcome(records);
  if (outcome.empty()) return true;
  w.set_error(upload_error(FUP, step_code, outcome));
  return false;
}

// The bus path: the adapter's port, the key table's state, the hashed key
// table, the final update. It ends the run in every case.
void bus_full_upload(const FullUploadContext& ctx, TUpdateThread& w, const std::stop_token& stop) {
  const UpdateWorkerFields& f = w.fields();
  const uint32_t serial = bus_serial_of(f.dvs);
  if (!ctx.bus.serves || !ctx.bus.send || !ctx.bus.serves(serial)) {
    w.set_error(upload_error(FUP, BUS_STEP_PORT, "DNF"));
    return;
  }

  ThreadConnection conn(ctx.connect, ctx.release);
  const std::stop_callback cut(stop, [&conn] { conn.interrupt(); });
  Attachment* db = nullptr;
  try {
    db = &conn.get();
  } catch (const std::exception& e) {
    w.set_error(error_of(FULL_UPLOAD_DB_FAILURE, e));
    return;
  }

  if (!bus_exchange(w, ctx.bus, serial, BUS_KEY_TABLE_STATE, BUS_STATE_TIMEOUT, BUS_STEP_STATE)) return;
  if (stop.stop_requested()) return;

  // The table goes out whole: read with a failure in between, it would
  // replace the controller's keys with part of them and record that as done.
  BusKeyUpload upload;
  try {
    upload = bus_key_upload(select_bus_keys(*db, f.dvs));
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) w.set_error(error_of(FULL_UPLOAD_DB_FAILURE, e));
    return;
  }
  if (!upload.error.empty()) {
    // The overflow texts carry their own brackets.
    w.set_error(std::string(FUP).append(BUS_STEP_KEYS).append(upload.error));
    return;
  }
  for (const std::string& payload : upload.payloads) {
    if (stop.stop_requested()) return;
    if (!bus_exchange(w, ctx.bus, serial, payload, BUS_EXCHANGE_TIMEOUT, BUS_STEP_KEYS)) return;
  }
  if (stop.stop_requested()) return;

  try {
    record_full_upload(*db, f.dvs, f.lastupdid);
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) w.set_error(error_of(FULL_UPLOAD_DB_FAILURE, e));
    return;
  }
  w.full_upload_done();
  ctx.cache.update(f.dvs, [&](TDvs& d) {
    d.rel = 0;
    d.last_upd_id = f.lastupdid;
  });
}

}  // namespace

std::string bus_status_outcome(std::string_view records) {
  if (records.empty()) return "TOUT";
  const std::vector<std::string> status = tlv_values(TLV_STATUS, records, false);
  if (status.empty() || status.front().size() != 4) return "INCORRECT ANSWER";
  const std::string& v = status.front();
  // Least significant byte first.
  const std::string value = v.substr(2, 2) + v.substr(0, 2);
  return value == "0000" ? std::string() : value;
}

std::vector<UploadCommand> full_upload_commands(const UploadForm& form, const FullUploadSource& src) {
  const Generation keys = form.key8 ? Generation::Gen2 : Generation::Gen1;
  const bool gen2 = form.gen == Generation::Gen2;
  std::vector<UploadCommand> out;
  out.push_back({form.key8 ? "C7" : "C6", form.key8 ? "0C7" : "0C6", STEP_CLEAR_ALL_KEYS,
                 delete_all_keys_payload(keys, "")});
  if (!src.has_scheme) return out;

  for (const auto& t : src.triggers) {
    out.push_back({"0A", "00A", STEP_TRIGGER, trigger_payload(static_cast<uint8_t>(t.id2), t.data, "")});
  }
  for (const auto& s : src.schedules) {
    out.push_back({"09", "009", STEP_SCHEDULE, write_schedule_payload(static_cast<uint8_t>(s.id2), s.data, "")});
  }

  KeyBatches batches(out, keys, keys == Generation::Gen1 ? "0C1" : "0C2", STEP_KEY_BATCH, STEP_LAST_KEY_BATCH);
  for (const KeyRow& row : src.keys) batches.add(full_upload_key_records(keys, row));
  batches.finish();

  KeyBatches visitors(out, keys, keys == Generation::Gen1 ? "1C1" : "1C2", STEP_VISITOR_KEY_BATCH,
                      STEP_LAST_VISITOR_KEY_BATCH);
  for (const VisitorKey& v : src.visitors) {
    std::string record = full_upload_visitor_record(keys, v);
    if (!record.empty()) visitors.add({std::move(record)});
  }
  visitors.finish();

  out.push_back({gen2 ? "24" : "22", "022", STEP_ZONE_LIST, zone_members_payload(form.gen, src.zone_entries, "")});
  add_host_user_blocks(out, src.host_users);
  // Channel 2 of a Gen2 controller keeps no alarm links; the step counts as done.
  if (!(gen2 && form.tpn == 2)) {
    out.push_back({gen2 ? "3F" : "2F", "0F3", STEP_ALARM_LINKS, alarm_links_payload(form.gen, src.alarm_entries)});
  }
  return out;
}

FullUploadSource read_full_upload_source(Attachment& db, std::string_view dvs, Generation gen,
                                         const DeviceCache& cache) {
  FullUploadSource src;
  Transaction tr(db);
  {
    Statement q(tr, "SELECT ob FROM fb_odo2 WHERE kont=:dvs");
    q.set("dvs", dvs);
    q.execute();
    src.has_scheme = q.fetch();
  }
  if (!src.has_scheme) {
    tr.commit();
    return src;
  }
  {
    Statement q(tr, "SELECT * FROM fb_trg ORDER BY id2");
    for (q.execute(); q.fetch();) src.triggers.push_back({q.get_int32("id2"), q.get_text("fork")});
  }
  {
    // vyear is read and not sent.
    Statement q(tr, "SELECT id2,prost,vyear FROM fb_gra ORDER BY id2");
    for (q.execute(); q.fetch();) src.schedules.push_back({q.get_int32(0), q.get_text(1)});
  }
  if (gen == Generation::Gen1) {
    Statement q(tr,
                "SELECT kont FROM fb_gzn2 WHERE ob=(select a.ob from fb_gzn2 a where a.kont=:id2) AND "
                "kont<>:id2");
    q.set("id2", dvs);
    for (q.execute(); q.fetch();) src.zone_entries += q.get_text(0);
  } else {
    Statement q(tr,
                "SELECT b.ip,b.tpn FROM fb_gzn2 a LEFT JOIN fb_dvs b ON (b.id=a.kont) WHERE "
                "a.ob=(select c.ob from fb_gzn2 c where c.kont=:id2) AND a.kont<>:id2");
    q.set("id2", dvs);
    for (q.execute(); q.fetch();) {
      const std::string ip = q.get_text(0);
      if (!ip.empty()) src.zone_entries += ip + byte_hex(static_cast<uint8_t>(q.get_int32(1)));
    }
  }
  std::vector<std::string> linked;
  {
    Statement q(tr, "SELECT cdvs FROM fb_fal where mdvs=:dvs");
    q.set("dvs", dvs);
    for (q.execute(); q.fetch();) linked.push_back(q.get_text(0));
  }
  tr.commit();

  src.keys = select_full_upload_keys(db, dvs);
  src.visitors = select_visitor_keys(db, dvs);
  src.host_users = select_host_user_codes(db, dvs);

  for (const std::string& id : linked) {
    if (gen == Generation::Gen1) {
      src.alarm_entries += id;
    } else if (const auto d = cache.find(id); d && d->nmode == 1 && !d->ip_lb7.empty()) {
      src.alarm_entries += ip_to_hex(d->ip_lb7) + byte_hex(d->tpn);
    }
  }
  return src;
}

void record_full_upload(Attachment& db, std::string_view dvs, int64_t lastupdid) {
  // The dispatcher writes the same row (last_evn_id, status reports): a
  // conflict with it is no reason to upload the whole controller again.
  db.autocommit_retrying_conflicts("UPDATE fb_dvs SET rel=0, last_upd_id=:lui where id=:dvs",
                                   {{"lui", lastupdid}, {"dvs", dvs}});
}

std::function<bool(TUpdateThread&, const std::stop_token&)> full_upload_run(FullUploadContext ctx) {
  return [ctx = std::move(ctx)](TUpdateThread& w, const std::stop_token& stop) -> bool {
    const UpdateWorkerFields& f = w.fields();
    uint8_t can = 0;
    UploadForm form{.gen = f.gen, .key8 = f.key8, .tpn = 0};
    ctx.cache.update(f.dvs, [&](TDvs& d) {
      d.rel = 2;
      can = d.CAN;
      form.tpn = d.tpn;
    });

    if (can == 1) {
      bus_full_upload(ctx, w, stop);
      return false;
    }

    ThreadConnection conn(ctx.connect, ctx.release);
    const std::stop_callback cut(stop, [&conn] { conn.interrupt(); });
    Attachment* db = nullptr;
    std::vector<UploadCommand> commands;
    try {
      db = &conn.get();
      commands = full_upload_commands(form, read_full_upload_source(*db, f.dvs, f.gen, ctx.cache));
    } catch (const std::exception& e) {
      w.set_error(error_of(FULL_UPLOAD_DB_FAILURE, e));
      return false;
    }

    for (const UploadCommand& c : commands) {
      if (stop.stop_requested()) return false;
      if (!w.acknowledged(FUP, c.step_code, c.code, c.step, c.payload, stop)) return false;
    }

    try {
      record_full_upload(*db, f.dvs, f.lastupdid);
    } catch (const std::exception& e) {
      // The controller holds its data, but nothing says so: the next pass
      // uploads it again rather than leave the database behind.
      w.set_error(error_of(FULL_UPLOAD_DB_FAILURE, e));
      return false;
    }
    w.full_upload_done();
    ctx.cache.update(f.dvs, [&](TDvs& d) {
      d.rel = 0;
      d.last_upd_id = f.lastupdid;
    });
    return true;
  };
}

}  // namespace orvalis
