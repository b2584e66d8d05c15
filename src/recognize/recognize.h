// The score-sheet reader's logic, for callers outside the module: the
// recognition server's records and the cell readings, the handwriting
// confusion model, fitting readings to legal moves, the recognised game with
// its PGN and JSON, the segmentation of a photograph into cells, and the
// guided mode's choice of plies to read again. No network and no window:
// the command layer talks to the server and the page.
#pragma once

#include "recognize/confusion.h"
#include "recognize/error.h"
#include "recognize/fitting.h"
#include "recognize/game_json.h"
#include "recognize/guided.h"
#include "recognize/image.h"
#include "recognize/preprocess.h"
#include "recognize/records.h"
#include "recognize/scoresheet.h"
