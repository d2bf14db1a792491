#pragma once
// The key selections of the uploads, run on a connection to the main
// database. Each runs in a transaction of its own; a database failure is
// thrown as DbError and the caller decides what the upload does about it.
// `dvs` is the controller's device id.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fb.h"
#include "sync/key_tables.h"

namespace orvalis {

// Keys of the controller's access schemes that are neither blocked nor
// expired nor visitor keys, one row per assignment of the owner, in the order
// the database gives them.
std::vector<KeyRow> select_full_upload_keys(Attachment& db, std::string_view dvs);

// Visitor keys of the controller's access schemes, linked through
// FB_GKEY_ODO and through their own scheme (merge_visitor_keys).
std::vector<VisitorKey> select_visitor_keys(Attachment& db, std::string_view dvs);

// The key that a journal row names, as it stands for the controller: a
// visitor key linked to one of its schemes (flag3 1), else the last row of
// the key with one of its schemes whose assignment applies to the key's
// number. nullopt when the controller has no such key.
std::optional<KeyRow> select_journal_key(Attachment& db, int64_t code, std::string_view dvs);

// Key codes of the controller's host users, one per key; 0 for a host user
// without keys.
std::vector<int64_t> select_host_user_codes(Attachment& db, std::string_view dvs);

// Keys of a controller on a USB CAN adapter.
BusKeySources select_bus_keys(Attachment& db, std::string_view dvs);

}  // namespace orvalis
