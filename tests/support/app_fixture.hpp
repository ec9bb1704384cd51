#pragma once
// A set-up back end on a fresh data folder, called in-process as the page would call it.

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace vexa::test {

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : host(tmp.path() / "app.vexa.orrin") {
    auto ready = app::setup_app_state(host);
    if (!ready) throw std::runtime_error(ready.error());
  }

  // The reply of a call that must succeed.
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CallResult r = host.call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " failed: " << r.value.dump();
    return r.value;
  }
  // The reply text of a call that must succeed, exactly as written.
  std::string ok_text(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CallResult r = host.call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " failed: " << r.text;
    return r.text;
  }
  // The rejection of a call that must fail.
  nlohmann::json fails(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CallResult r = host.call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " succeeded: " << r.value.dump();
    return r.value;
  }
  // Raw SQL on the program's own connection, under its lock.
  void sql(const std::string& text) {
    auto db = host.state<app::AppState>()->db.lock();
    auto done = db->exec(text);
    ASSERT_TRUE(done) << done.error().text();
  }
  app::AppState& state() { return *host.state<app::AppState>(); }

  static nlohmann::json profile() {
    return {{"server", "dc1.corp.example.test"}, {"domain", "corp.example.test"}, {"username", "admin"}};
  }

  TempDir tmp;
  TestHost host;
};

}  // namespace vexa::test
