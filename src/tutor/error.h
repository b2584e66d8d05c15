// The tutor's failures. Every text is Dutch, because it reaches the user
// unchanged: the page shows it as the answer to a request.
#pragma once

#include <string>
#include <utility>

namespace tutor {

struct TutorError {
  enum class Kind {
    Fen,            // tekst: the FEN as the caller gave it
    OngeldigVeld,   // id, tekst: the rejected square text, trimmed
    OngeldigeLijn,  // id, tekst: the rejected file text, trimmed
    DubbeleId,      // id
    Io,             // pad, bron: a path and the input/output error's text
    Toml,           // pad, bron: a path and the TOML reading error's text
  };

  Kind kind = Kind::Fen;
  std::string id;
  std::string tekst;
  std::string pad;
  std::string bron;

  static TutorError fen(std::string fen) { return {Kind::Fen, {}, std::move(fen), {}, {}}; }
  static TutorError ongeldig_veld(std::string id, std::string veld) {
    return {Kind::OngeldigVeld, std::move(id), std::move(veld), {}, {}};
  }
  static TutorError ongeldige_lijn(std::string id, std::string lijn) {
    return {Kind::OngeldigeLijn, std::move(id), std::move(lijn), {}, {}};
  }
  static TutorError dubbele_id(std::string id) { return {Kind::DubbeleId, std::move(id), {}, {}, {}}; }
  static TutorError io(std::string pad, std::string bron) {
    return {Kind::Io, {}, {}, std::move(pad), std::move(bron)};
  }
  static TutorError toml(std::string pad, std::string bron) {
    return {Kind::Toml, {}, {}, std::move(pad), std::move(bron)};
  }

  // The message shown to the user, e.g. "ongeldige FEN '<fen>'".
  std::string text() const;

  friend bool operator==(const TutorError&, const TutorError&) = default;
};

}  // namespace tutor
