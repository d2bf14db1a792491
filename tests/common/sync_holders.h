#pragma once
// Holders and keys of a test installation, as the terminals' full
// synchronisations read them: access schemes linked to a controller, keys
// and the scheme assignments of their owners.

#include <cstdint>
#include <string>

#include "core/fb.h"

namespace orvalis::testing {

inline void link_scheme(Attachment& cbase, int64_t scheme, const std::string& controller) {
  cbase.autocommit("INSERT INTO fb_odo2 (ob,kont) VALUES (:ob,:k)", {{"ob", scheme}, {"k", controller}});
}
inline void add_key(Attachment& cbase, int64_t key, int64_t user, int64_t scheme, int flag3 = 0) {
  cbase.autocommit(
      "INSERT INTO fb_key (id,cid,guid,dn,fblock,expd,flag2,flag3,flag4,extcode) "
      "VALUES (:id,0,:u,1,0,'1900-01-01',0,:f3,0,0)",
      {{"id", key}, {"u", user}, {"f3", flag3}});
  cbase.autocommit("INSERT INTO fb_tdg (userid,td,gyear1,graph1,flag1) VALUES (:u,:td,2024,8888,1)",
                   {{"u", user}, {"td", scheme}});
}

}  // namespace orvalis::testing
