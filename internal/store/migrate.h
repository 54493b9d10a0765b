// The upgrade of a state file to the current schema, run by Store::Open on
// every open: the base schema, the version row, one step per version from 1
// to 20 (each in its own IMMEDIATE transaction that re-reads the version, so
// a step that fails part-way leaves the version where it was and two
// processes never run the same step twice), then the final indexes and
// trigger.
//
// A free function over one connection; one thread at a time, like it.
#pragma once

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"

namespace korvantile::store {

// Brings the file on `conn` to kSchemaVersion. Errors: "store: migrate: %w"
// for the base schema, version row and final step; "store: migrate N→N+1:
// %w" for a step; "store: schema version %s is newer than this binary
// understands (21)" for a version text outside 1..21.
errors::Status Migrate(sqlite::Connection& conn);

// The refusal of a schema version this code does not understand.
errors::Error NewerSchemaError(std::string_view stored);

}  // namespace korvantile::store
