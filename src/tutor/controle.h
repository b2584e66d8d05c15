// The check of a whole set of catalogue files, as a maintainer runs it over
// the built-in catalogue or over a user's folder that proposes entries for
// it: every entry passes its own validation without a warning, its texts
// keep the notation the page mirrors, its levers are moves of pawns its
// skeleton leaves on the board, its links name known structures; every
// tabiya's position is the one its moves reach and every continuation is a
// legal move at the right move number. It also reports which tabiyas reach
// each structure in their first plies, and counts the content.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tutor/embedded.h"
#include "tutor/records.h"

namespace tutor {

// One problem: the file (and, inside it, the entry or tabiya) and what is
// wrong, in Dutch.
struct Bevinding {
  std::string waar;
  std::string tekst;
  friend bool operator==(const Bevinding&, const Bevinding&) = default;
};

// A tabiya whose moves reach a structure: the first ply at which the
// position shows it, and whether it showed with the colours reversed.
struct Bereik {
  std::string tabiya;
  int ply = 0;
  bool gespiegeld = false;
};

// Counts of a checked set.
struct Totalen {
  std::map<std::string, int> families;  // entries per `familie`
  int structuren = 0;
  int spiegel = 0;
  int spiegel_reversed = 0;
  int spiegel_naam = 0;
  int concepten = 0;
  int plannen = 0;  // top-level plans under plannen, verdediging and offers
  int reacties = 0;  // at every depth
  int reacties_buiten_plannen = 0;  // reactions under verdediging or offers
  int met_eindspel = 0;
  int overgangen = 0;
  int met_overgangen = 0;
  int openingen = 0;
  int gespiegelde_openingen = 0;
  int partijen = 0;
  int met_partijen = 0;
  std::optional<int> eerste_jaar, laatste_jaar;
  int gespiegelde_fens = 0;
  int tabiya_bestanden = 0;
  int tabiyas = 0;
  std::map<std::string, int> types;  // tabiyas per `type`
  int met_structuur = 0;
  int met_vervolgen = 0;
  int vervolgen = 0;
};

struct InhoudRapport {
  std::vector<Bevinding> problemen;
  // Per structure, in file order: the tabiyas that reach it within the
  // first plies, by ply.
  std::vector<std::pair<std::string, std::vector<Bereik>>> bereikt_door;
  // Per tabiya that names a structure: where its moves reach it, if at all.
  struct Koppeling {
    std::string tabiya;
    std::string structuur;
    std::optional<Bereik> bereikt;
  };
  std::vector<Koppeling> koppelingen;
  Totalen totalen;
};

// How far a tabiya's moves are followed for the reach report.
inline constexpr int kBereikPlies = 30;

// Checks structure files and tabiya files (either list may be empty). The
// ids a transition or a tabiya may name are those of the given structures
// and of the built-in ones. Never fails; every problem is one Bevinding.
InhoudRapport controleer_inhoud(std::span<const EmbeddedFile> structuren, std::span<const EmbeddedFile> tabiyas);

// The differences between the totals of the built-in catalogue and the
// figures it is bound to (families, flags, transitions, openings, example
// games, tabiya counts); empty when they agree.
std::vector<std::string> afwijkingen_ingebouwd(const Totalen& t);

// Problems of one entry's teaching texts that the page relies on: squares as
// a file letter and a rank digit, Dutch piece letters in routes and piece
// judgements, levers written as a square or a pawn capture, and, in an entry
// the page mirrors, colour words that the mirroring exchanges.
std::vector<std::string> notatie_problemen(const Structuur& s);

// Whether a FEN describes a position that can occur in a game: one king a
// side, no pawn on the first or last rank, at most eight pawns and sixteen
// pieces a side, and the side that has just moved not in check.
bool legale_stelling(std::string_view fen);

}  // namespace tutor
