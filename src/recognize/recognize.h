// The score-sheet reader, for callers outside the module: the recognition
// server's records and the cell readings, the handwriting confusion model,
// fitting readings to legal moves, the recognised game with its PGN and
// JSON, the segmentation of a photograph into cells, the guided mode's
// choice of plies to read again, and the client that asks the recognition
// server over `net` (the whole-sheet reading and the guided re-reads). It
// knows no window, no page, no game database and no credential store: the
// command layer hands it the server's address and the API key, and shows
// what it read.
#pragma once

#include "recognize/client.h"
#include "recognize/confusion.h"
#include "recognize/error.h"
#include "recognize/fitting.h"
#include "recognize/game_json.h"
#include "recognize/guided.h"
#include "recognize/image.h"
#include "recognize/preprocess.h"
#include "recognize/records.h"
#include "recognize/rereads.h"
#include "recognize/scoresheet.h"
