// The `tutor` module, on `core` and `rules`, knows pawn structures and nothing
// of where games are kept: no game database, no engine, no network and no
// window. It reads and writes only the catalogue folders it is given.
//
// The pawn-structure tutor: catalogue entries read from TOML, their pawn
// skeletons compiled to masks, positions classified against a catalogue,
// entries checked before they are saved, tabiyas matched by position, and
// the built-in catalogue files compiled into the program. Callers include
// this header only.
#pragma once

#include "tutor/catalogus.h"
#include "tutor/controle.h"
#include "tutor/dekking.h"
#include "tutor/embedded.h"
#include "tutor/error.h"
#include "tutor/notation.h"
#include "tutor/records.h"
#include "tutor/skelet.h"
#include "tutor/structuur.h"
#include "tutor/tabiya.h"
#include "tutor/validatie.h"
