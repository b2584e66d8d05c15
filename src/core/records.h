// The `core` module, on `rules`, is the chess data the rest of the program
// shares: game headers and annotated trees, their stored byte forms,
// positions' stored identities, the position query language and replay of
// moves into stored forms. It reads no files, knows no database engine, no
// network and no window; this header, with the record types it encodes, is its
// front.
//
// Stored byte forms of the game header, the annotated game tree and the
// puzzle record, in the compact binary encoding of binary.h. These layouts
// are part of the database file format (files are also downloaded ready-made),
// so every field, its order and its width binds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/binary.h"
#include "core/game_meta.h"
#include "core/puzzle_meta.h"
#include "core/tree.h"

namespace core {

// GameMeta is the first part of the stored game record, whose own fields
// follow it: callers size the whole record with `count_game_meta`, then write
// it with `write_game_meta` and their own fields into one buffer.
void count_game_meta(SizeCounter& s, const GameMeta& m);
void write_game_meta(Writer& w, const GameMeta& m);
EncodingResult<GameMeta> read_game_meta(Decoder& d);

// A record of its own: exactly the encoded bytes, in a single allocation.
std::vector<uint8_t> encode_game_meta(const GameMeta& m);
EncodingResult<GameMeta> decode_game_meta(std::span<const uint8_t> bytes);

// Trees deeper than kMaxVariationDepth are never built; encoding one is a
// programming error. Decoding rejects them with EncodingError::TooDeep.
std::vector<uint8_t> encode_game_tree(const GameTree& t);
EncodingResult<GameTree> decode_game_tree(std::span<const uint8_t> bytes);
// Walks an encoded tree into `visitor` (tree.h) straight from its bytes,
// without building it: a stored tree can be far larger in memory than in
// its record. Checks what decode_game_tree checks and fails where it
// fails, with the same error, after the events before the damage have been
// handed out: a caller drops what it made of them.
EncodingResult<void> walk_encoded_game_tree(std::span<const uint8_t> bytes, TreeVisitor& visitor);

std::vector<uint8_t> encode_puzzle_meta(const PuzzleMeta& p);
EncodingResult<PuzzleMeta> decode_puzzle_meta(std::span<const uint8_t> bytes);
// The themes of an encoded puzzle record, as views into `bytes`, replacing
// the contents of `themes`; fails exactly where decode_puzzle_meta fails,
// with the same error, since every field is read and checked alike. For
// reads of many records that need only their themes.
EncodingResult<void> decode_puzzle_themes(std::span<const uint8_t> bytes, std::vector<std::string_view>& themes);

}  // namespace core
