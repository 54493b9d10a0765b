// Which journal records are a unit's: the journalctl match arguments that
// select them.
//
// journald names a record's unit (_SYSTEMD_UNIT) from the writer's control
// group, read when the record arrives; a process that has already ended by
// then leaves a record without a unit. OpenSSH's per-connection programs
// (sshd-session, sshd-auth) end right after their last words, so
// "-u ssh.service" never delivers lines such as "Disconnected from
// authenticating user root … [preauth]". For the units whose programs are
// known to do that, the match adds the records written under those
// programs' syslog identifiers by root (_UID, which journald takes from the
// socket's credentials and no writer can set): any local user may write a
// record with any identifier, but not as root. Every other unit is read
// with "-u UNIT", as journalctl selects it.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvantile::journal {

// The syslog identifiers a unit's short-lived programs write under, or none.
// A name without a unit type reads as a service, as journalctl reads it.
const std::vector<std::string_view>& ShortLivedIdentifiers(std::string_view unit);

// The arguments that select the unit's records: "-u UNIT", or
// "_SYSTEMD_UNIT=UNIT + SYSLOG_IDENTIFIER=… … _UID=0" for a unit of
// ShortLivedIdentifiers (identifiers of one field match as alternatives,
// different fields must all match, "+" joins two alternatives).
std::vector<std::string> UnitMatches(const std::string& unit);

}  // namespace korvantile::journal
