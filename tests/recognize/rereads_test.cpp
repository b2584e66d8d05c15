// Base64 decoding of the photograph, which guided mode cuts into cells; and
// the bodies of the guided re-reads, byte for byte. A re-read sends the
// PNG of its cell, or the whole photograph when the sheet lacks the cell;
// the photograph's text is written as JSON once per recognition and reused,
// and the PNG comes from our own encoder. Every body must still be exactly
// the request written whole from the cell's image or the photograph.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "recognize/client.h"
#include "recognize/guided.h"
#include "recognize/image.h"
#include "recognize/preprocess.h"
#include "recognize/rereads.h"
#include "rules/fen.h"
#include "rules/san.h"
#include "runtime/runtime.h"
#include "support/fake_web.h"

namespace recognize {
namespace {

using nlohmann::json;
namespace rec = recognize::client;
namespace pre = recognize::preprocess;

// Eight plies, read right the first time; the re-reads confirm them.
const std::vector<std::string> kGame = {"e4", "e5", "Pf3", "Pc6", "Lb5", "a6", "La4", "Pf6"};

class Reader {
 public:
  Reader() {
    server_.http().Post("/recognize/ply", [this](const httplib::Request& req, httplib::Response& res) {
      const json c = json::parse(req.body)["context"];
      const std::size_t ply = (c["move_number"].get<std::size_t>() - 1) * 2 + (c["side"] == "black");
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
      }
      res.set_content(json{{"candidates", {{{"san", kGame.at(ply)}, {"confidence", 0.9}}}}}.dump(), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.base_url(); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  net::testing::FakeServer server_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

std::vector<recognize::CellReading> first_readings() {
  std::vector<recognize::CellReading> cells;
  for (std::size_t i = 0; i < kGame.size(); ++i)
    cells.push_back({static_cast<uint32_t>(i / 2 + 1), i % 2 == 0 ? recognize::Side::White : recognize::Side::Black,
                     {{kGame[i], 1.0f}}, false});
  return cells;
}

// The position before ply i, replayed from the English moves of the game.
std::string fen_before(std::size_t i) {
  static const char* const kEnglish[] = {"e4", "e5", "Nf3", "Nc6", "Bb5", "a6", "Ba4", "Nf6"};
  rules::Chess pos = rules::Chess::default_position();
  for (std::size_t k = 0; k < i; ++k) {
    bool played = false;
    for (const rules::Move m : pos.legal_moves()) {
      if (rules::move_to_san(pos, m) != kEnglish[k]) continue;
      pos.play_unchecked(m);
      played = true;
      break;
    }
    EXPECT_TRUE(played) << kEnglish[k];
  }
  return rules::write_fen(pos);
}

// The request for ply i written whole, as from the request record.
std::string expected_body(std::size_t i, const std::string& image_base64, const std::string& mime_type) {
  const std::string fen = fen_before(i);
  recognize::RecognizePlyRequest request;
  request.image_base64 = image_base64;
  request.mime_type = mime_type;
  request.context.move_number = static_cast<uint32_t>(i / 2 + 1);
  request.context.side = i % 2 == 0 ? recognize::Side::White : recognize::Side::Black;
  request.context.fen = fen;
  request.context.legal_sans = *recognize::guided::legal_sans(fen);
  request.context.notation = recognize::Notation::Dutch;
  request.context.reconsider = false;
  return request.to_json();
}

// A page with one column group of three rows: moves 1 to 3 have cells,
// move 4 has none.
pre::Sheet three_rows() {
  pre::GrayImage g(300, 160, 255);
  const std::vector<uint32_t> xs = {20, 60, 160, 280}, ys = {20, 60, 100, 140};
  for (uint32_t x : xs)
    for (uint32_t y = ys.front(); y <= ys.back(); ++y) g.at(x, y) = 0;
  for (uint32_t y : ys)
    for (uint32_t x = xs.front(); x <= xs.back(); ++x) g.at(x, y) = 0;
  for (uint32_t x = 70; x < 150; ++x)  // some writing in every cell
    for (uint32_t y = 25; y < 135; y += 7) g.at(x, y) = static_cast<uint8_t>((x * 13 + y) % 200);
  auto sheet = pre::segment_gray(g, {1, 8.0f, 0.5f, 0.4f, 3, 500});
  EXPECT_TRUE(sheet.has_value());
  EXPECT_EQ(sheet->rows, 3u);
  return *std::move(sheet);
}

TEST(RecognizeBase64, DecodesOnlyCanonicalText) {
  // Every length of bytes round trips.
  std::vector<uint8_t> bytes;
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(rec::base64_decode(rec::base64_encode(bytes)), bytes) << n << " bytes";
    bytes.push_back(static_cast<uint8_t>(n * 37 + 201));
  }
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"TWFu", std::vector<uint8_t>{'M', 'a', 'n'}},
      {"TWE=", std::vector<uint8_t>{'M', 'a'}},
      {"TQ==", std::vector<uint8_t>{'M'}},
      {"+/+/", std::vector<uint8_t>{0xfb, 0xff, 0xbf}},
      {"TWF", std::nullopt},        // not whole groups
      {"TWE", std::nullopt},
      {"TWF=TWFu", std::nullopt},   // padding before the last group
      {"TQ==TWFu", std::nullopt},
      {"T===", std::nullopt},       // too much padding
      {"====", std::nullopt},
      {"TW=u", std::nullopt},       // a character after padding
      {"TWF\n", std::nullopt},      // outside the alphabet
      {"TW-_", std::nullopt},       // the URL alphabet
      {"TWF ", std::nullopt},
      {"TWF=", std::nullopt},       // stray bits below the last byte
      {"TR==", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rec::base64_decode(c.text), c.bytes) << c.text;
}

TEST(RecognizeRereads, BodiesAreTheRequestsWrittenWhole) {
  const pre::Sheet sheet = three_rows();
  struct Case {
    const char* what;
    const pre::Sheet* sheet;
    std::string photo;
  };
  // A photograph text is sent as the page gave it, even one that needs
  // escaping in JSON.
  const Case cases[] = {
      {"no sheet: the photograph every time", nullptr, "aW1hZ2Ugb2YgYSBzaGVldA=="},
      {"no sheet, a text with quotes and a line break", nullptr, "not \"base64\"\n\\ at all"},
      {"cells for moves 1 to 3, the photograph for move 4", &sheet, "aW1hZ2Ugb2YgYSBzaGVldA=="},
  };
  runtime::Runtime rt(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader;
    const std::vector<recognize::CellReading> first = first_readings();
    std::vector<recognize::CellReading> working = first;
    rec::RereadSource source;
    source.sheet = c.sheet;
    source.image_base64 = c.photo;
    source.mime_type = "image/jpeg";
    source.base_url = reader.url();
    source.refine_all = true;
    const net::HttpClient http;
    ASSERT_TRUE(rt.block_on(rec::reread_loop(working, first, source, http)).has_value());

    const std::vector<std::string> bodies = reader.bodies();
    ASSERT_EQ(bodies.size(), kGame.size());
    for (std::size_t i = 0; i < kGame.size(); ++i) {
      const auto& side = first[i].side;
      const auto png = c.sheet ? c.sheet->cell_png(first[i].move_number, side) : std::nullopt;
      EXPECT_EQ(png.has_value(), c.sheet != nullptr && i < 6) << "ply " << i;
      const std::string expected = png ? expected_body(i, rec::base64_encode(*png), "image/png")
                                       : expected_body(i, c.photo, "image/jpeg");
      EXPECT_EQ(bodies[i], expected) << "ply " << i;
    }
  }
}

}  // namespace
}  // namespace recognize
