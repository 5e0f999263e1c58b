// Keeps a paged list finite: a server that hands out the same continue
// token again, or more pages than any real list has, would otherwise keep
// the client listing forever. ReadPages walks a whole list with it, and
// starts the list again when the server no longer honours its continue
// token.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

#include "kube/api_client.h"
#include "util/error.h"

namespace cbp::kube {

// Pages one list may take: ten million objects at 100 a page.
inline constexpr std::size_t kMaxListPages = 100000;

class PagingGuard {
 public:
  // Checks the continue token of the page just read ("" on the last page).
  Status Next(const std::string& continueToken);

 private:
  std::unordered_set<std::string> seen_;
  std::size_t pages_ = 0;
};

// Reads one list to its end: `page` reads the page `options` asks for,
// takes its items and returns the continue token ("" on the last page).
// A page asked for with a continue token that the server answers 410 Gone
// (its storage compacted past the revision the token names: a list that
// took longer than the server keeps its history) starts the list again
// from the first page, once, after `restart` has dropped what the pages
// read so far gave. Should that second reading fail too, the list fails
// with its error, saying that it was read again. Any other failure fails
// the list as it came. `options.Continue` is where the list starts.
Status ReadPages(ListOptions options, const std::function<Result<std::string>(const ListOptions&)>& page,
                 const std::function<void()>& restart);

}  // namespace cbp::kube
