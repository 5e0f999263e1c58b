// Decoding of list pages and object metadata from API answers. The parser's
// buffers are kept between pages, and nesting deeper than kMaxJsonDepth is
// refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/object_meta.h"
#include "kube/record_store.h"
#include "util/error.h"

namespace cbp::kube {

class PageDecoder {
 public:
  PageDecoder();
  ~PageDecoder();
  PageDecoder(const PageDecoder&) = delete;
  PageDecoder& operator=(const PageDecoder&) = delete;

  // Decodes a metadata list (PartialObjectMetadataList or a plain list):
  // each item's metadata and the continue token. `body` may gain spare
  // capacity for the parser; its content is unchanged.
  Status DecodeMetadataList(std::string& body, MetadataPage& out);

  // Decodes a metadata list as DecodeMetadataList does, accepting and
  // refusing the same answers, into compact records appended to `out`
  // (with an empty API version, kind and resource) and the continue token.
  // A refused answer leaves the records `out` had and an empty token.
  Status DecodeMetadataRecords(std::string& body, RecordStore& out, std::string& continueToken);

  // Decodes one object's metadata (PartialObjectMetadata or a whole object).
  Result<ObjectMeta> DecodeObjectMetadata(std::string& body);

  // Decodes a list of ConfigMaps into each item's `data`, in list order.
  Result<std::vector<StringPairs>> DecodeConfigMapData(std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cbp::kube
