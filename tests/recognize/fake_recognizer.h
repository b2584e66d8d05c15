// A fake recognition server on this computer for the client's tests and the
// command's: its whole-sheet reader answers rows of a true game with
// misreadings the test puts in, its per-ply reader knows the true game and
// errs on the plies a test picks, and every request is kept as the server
// saw it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/fake_web.h"

namespace recognize::testing {

// The true game, as the sheet's writer wrote it (Dutch piece letters).
inline const std::vector<std::string> kTruth = {"e4", "e5", "Pf3", "Pc6", "Lb5", "a6"};

struct Seen {
  std::string path;
  std::optional<std::string> key;  // x-gemini-api-key
  nlohmann::json body;
};

// One re-read as the test reads it back: ply index and reconsider flag.
struct Reread {
  std::size_t ply;
  bool reconsider;
  friend bool operator==(const Reread&, const Reread&) = default;
};

class Recognizer {
 public:
  explicit Recognizer(net::testing::Tls tls = net::testing::Tls::None) : server_(tls) {
    server_.http().Post("/recognize", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = sheet_status;
      res.set_content(sheet_body, "application/json");
    });
    server_.http().Post("/recognize/ply", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (ply_status != 200) {
        res.status = ply_status;
        res.set_content("boom", "text/plain");
        return;
      }
      const nlohmann::json context = nlohmann::json::parse(req.body)["context"];
      const std::size_t ply = (context["move_number"].get<std::size_t>() - 1) * 2 + (context["side"] == "black");
      const bool errs = errs_on.contains(ply) && !(context["reconsider"].get<bool>() && heals_on_reconsider);
      const std::string text = ply < kTruth.size() && !errs ? kTruth[ply] : "Pf4";
      const nlohmann::json answer{{"candidates", {{{"san", text}, {"confidence", 0.9}}}}};
      res.set_content(answer.dump(), "application/json");
    });
    server_.start();
  }

  std::string url() const { return server_.base_url(); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Reread> rereads() {
    std::vector<Reread> out;
    for (const Seen& s : seen()) {
      if (s.path != "/recognize/ply") continue;
      const nlohmann::json& c = s.body["context"];
      out.push_back({(c["move_number"].get<std::size_t>() - 1) * 2 + (c["side"] == "black"), c["reconsider"]});
    }
    return out;
  }

  // The whole-sheet answer: rows of the true game with `misread` put in.
  static std::string rows(const std::map<std::size_t, std::string>& misread = {}) {
    nlohmann::json rows = nlohmann::json::array();
    for (std::size_t i = 0; i < kTruth.size(); i += 2) {
      auto text = [&](std::size_t k) { return misread.contains(k) ? misread.at(k) : kTruth[k]; };
      rows.push_back({{"move_number", i / 2 + 1}, {"white", text(i)}, {"black", text(i + 1)}});
    }
    return nlohmann::json{{"rows", rows}}.dump();
  }

  int sheet_status = 200;
  std::string sheet_body = rows();
  int ply_status = 200;
  std::set<std::size_t> errs_on;
  bool heals_on_reconsider = false;

 private:
  void record(const httplib::Request& req) {
    Seen s{req.path, std::nullopt, nullptr};
    if (req.has_header("x-gemini-api-key")) s.key = req.get_header_value("x-gemini-api-key");
    try {
      s.body = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception&) {
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
  }

  net::testing::FakeServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};


}  // namespace recognize::testing
