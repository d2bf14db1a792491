#pragma once
// A service thread that runs a given body: stands for the service's thread
// classes where a test needs one that behaves in a particular way.

#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/service_thread.h"

namespace orvalis::testing {

class BodyThread : public ServiceThread {
 public:
  explicit BodyThread(std::function<void(std::stop_token)> body, std::string class_name = "TBodyThread")
      : ServiceThread(std::move(class_name)), body_(std::move(body)) {}
  ~BodyThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute(std::stop_token stop) override { body_(stop); }

 private:
  std::function<void(std::stop_token)> body_;
};

}  // namespace orvalis::testing
