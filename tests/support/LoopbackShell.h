// A shell for C++ tests of forms: it keeps what loadForm wrote, field by field, and answers
// readForm with it the way the real shell reads a page (a pick reads back its text), so a
// form loaded and read again shows what its conversions do. Other reads are not answered.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/PageHost.h"

namespace rztest {

class LoopbackShell : public rz::CShellLink {
 public:
  explicit LoopbackShell(rz::CPageHost& host) : host_(host) {}

  static std::shared_ptr<LoopbackShell> Connect(rz::CPageHost& host) {
    auto shell = std::make_shared<LoopbackShell>(host);
    shell->self_ = shell;
    host.OnShellConnected(shell);
    return shell;
  }
  // The page's document is there.
  void Ready(int page, const std::string& url) {
    host_.OnShellMessage(self_.lock(), rz::Json({{"t", "ready"}, {"page", page}, {"url", url}}).dump());
  }

  bool SendText(const std::string& text) override {
    rz::Json m = rz::Json::parse(text);
    if (m.value("t", "") != "call") return true;
    const std::string op = m.value("op", "");
    const rz::Json& args = m["args"];
    std::lock_guard<std::mutex> lock(mutex_);
    if (op == "loadForm") {
      for (const auto& f : args["fields"]) fields_[f["el"].get<std::string>()] = f["value"];
    } else if (op == "readForm" && m.contains("id") && answer_) {
      rz::Json values = rz::Json::array(), missing = rz::Json::array();
      for (const auto& f : args["fields"]) {
        const std::string el = f["el"];
        auto it = fields_.find(el);
        if (it == fields_.end() || drop_.count(el)) {
          missing.push_back(el);
          values.push_back(nullptr);
        } else if (f["kind"] == "pick") {
          values.push_back(it->second["text"]);
        } else {
          values.push_back(it->second);
        }
      }
      rz::Json reply = {{"t", "reply"}, {"id", m["id"]}, {"ok", true},
                        {"result", {{"values", values}, {"missing", missing}}}};
      auto self = self_.lock();
      // Answers come from the server's connection thread.
      std::thread([this, self, reply] { host_.OnShellMessage(self, reply.dump()); }).join();
    }
    return true;
  }
  std::string Peer() const override { return "loopback"; }

  // What the page holds for a field (as loadForm wrote it), to change it as a user would.
  rz::Json& Field(const std::string& el) { return fields_[el]; }
  // Makes a field missing from the page.
  void Drop(const std::string& el) { drop_[el] = true; }
  void Restore(const std::string& el) { drop_.erase(el); }
  // Stops answering reads (a page that hangs).
  void Mute() { answer_ = false; }

 private:
  rz::CPageHost& host_;
  std::weak_ptr<LoopbackShell> self_;
  std::mutex mutex_;
  std::map<std::string, rz::Json> fields_;
  std::map<std::string, bool> drop_;
  bool answer_ = true;
};

}  // namespace rztest
