#pragma once
// What the tests of the terminal families' workers share: the services a
// worker reaches, a fake terminal on loopback, a task run straight on the
// worker, and an installation with holders, keys and face photos.

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/logs.h"
#include "core/tasks.h"
#include "fake_http_terminal.h"
#include "gate_worker.h"
#include "installation_db.h"
#include "sync_holders.h"
#include "temp_dir.h"
#include "terminals/family_threads.h"
#include "terminals/terminal_logs.h"

namespace orvalis::testing {

struct Outcome {
  std::string result;
  std::string params;
  bool operator==(const Outcome&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << ::testing::PrintToString(o.result) << ", " << ::testing::PrintToString(o.params) << "}";
}

// A grey JPEG file of the given size in pixels, made by libjpeg.
inline std::string make_jpeg(unsigned width, unsigned height) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(width, 0x80);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// Faces of a test installation.
inline void add_face(Attachment& gbase, const std::string& table, int64_t user, const std::string& face,
                     int act = 1) {
  gbase.autocommit("INSERT INTO " + table + " (userid,face,act) VALUES (:u,:f,:a)",
                   {{"u", user}, {"f", Blob{face}}, {"a", act}});
}

// The persons of the full synchronisations. Controller AABBCCDDEEFF admits,
// through schemes 7 and 8: user 100 with keys 5003, 5001 and 5002 (sent
// once, with 5001); users 200, 300 and 400 with keys 6001, 7001 and 8001;
// user 500 only with a visitor key (left out). User 600 holds key 9101 of
// scheme 9, which admits to controller 001122334455 only.
inline void admit_sync_persons(Attachment& cbase) {
  link_scheme(cbase, 7, "AABBCCDDEEFF");
  link_scheme(cbase, 8, "AABBCCDDEEFF");
  link_scheme(cbase, 9, "001122334455");
  add_key(cbase, 5003, 100, 7);
  add_key(cbase, 5001, 100, 8);
  add_key(cbase, 5002, 100, 7);
  add_key(cbase, 6001, 200, 7);
  add_key(cbase, 7001, 300, 7);
  add_key(cbase, 8001, 400, 7);
  add_key(cbase, 9001, 500, 7, /*flag3=*/1);
  add_key(cbase, 9101, 600, 9);
}

// A connection that cannot be had.
inline TerminalDatabases no_databases() {
  return {.cbase = [] { return std::unique_ptr<Attachment>(); }, .gbase = [] { return std::unique_ptr<Attachment>(); }};
}

class TerminalWorkerTest : public ::testing::Test {
 protected:
  TempDir dir;
  Logs service_logs{dir.path(), /*thread_log_on=*/false, false};
  TerminalLogs terminal_logs{dir.path()};
  TaskRegistry tasks;
  TerminalServices services{.Tasks = tasks, .logs = terminal_logs, .service_logs = service_logs};
  FakeHttpTerminal fake;
  std::stop_source stop;
  TerminalFields fields{};

  // Databases of an installation of the test's own.
  Installation& installation() {
    if (!installation_) {
      installation_ = std::make_unique<Installation>();
      fields.databases = {.cbase = [this] { return std::make_unique<Attachment>(installation_->main()); },
                          .gbase = [this] { return std::make_unique<Attachment>(installation_->second()); }};
    }
    return *installation_;
  }

  // Runs one task on `worker` to its end; its last result and params.
  Outcome run(TerminalWorker& worker, const std::string& command, const std::string& body,
              const std::string& ip = "127.0.0.1", uint16_t port = 0) {
    last_id = tasks.new_task(0);
    const TerminalJob job = terminal_job(
        {.guid = last_id, .ip = ip, .port = port ? port : fake.port(), .command = command, .body = body}, fields);
    worker.run(job, services, stop.get_token());
    return current(last_id);
  }

  Outcome current(const std::string& id) const {
    const std::optional<TTask> task = tasks.find(id);
    if (!task || !task->complete) return {};
    return {decoded_result(*task), decoded_params(*task)};
  }

  // The task's result and params at each request the fake (or `on`) receives.
  void watch_progress(FakeHttpTerminal* on = nullptr) {
    auto seen = std::make_shared<std::vector<Outcome>>();
    (on ? *on : fake).observe([this, seen](const RecordedRequest&) { seen->push_back(current(last_id)); });
    progress_ = seen;
  }
  std::vector<Outcome> progress() const { return progress_ ? *progress_ : std::vector<Outcome>{}; }

  std::string last_id;

 private:
  std::unique_ptr<Installation> installation_;
  std::shared_ptr<std::vector<Outcome>> progress_;
};

}  // namespace orvalis::testing
