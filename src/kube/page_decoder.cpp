#include "kube/page_decoder.h"

#include <simdjson.h>

#include "kube/json_util.h"

namespace cbp::kube {
namespace {

namespace dom = simdjson::dom;

// A decoding problem: the JSON path of the member and what was wrong.
struct Problem {
  std::string path;
  const char* what;
};

constexpr std::size_t kInitialCapacity = 1 << 16;

bool IsNull(dom::element e) { return e.type() == dom::element_type::NULL_VALUE; }

// A string member; null reads as empty.
void ReadString(dom::element e, std::string& out, const std::string& path) {
  if (IsNull(e)) return;
  std::string_view v;
  if (e.get_string().get(v)) throw Problem{path, "expected a string"};
  out.assign(v);
}

void ReadBool(dom::element e, bool& out, const std::string& path) {
  if (IsNull(e)) return;
  if (e.get_bool().get(out)) throw Problem{path, "expected a boolean"};
}

dom::object ObjectOf(dom::element e, const std::string& path) {
  dom::object obj;
  if (e.get_object().get(obj)) throw Problem{path, "expected an object"};
  return obj;
}

// A map of strings (labels, annotations, data) into sorted pairs.
void ReadStringMap(dom::element e, StringPairs& out, const std::string& path) {
  if (IsNull(e)) return;
  dom::object obj = ObjectOf(e, path);
  out.reserve(obj.size());
  for (auto field : obj) {
    auto& pair = out.emplace_back(std::string(field.key), std::string());
    ReadString(field.value, pair.second, path + "." + std::string(field.key));
  }
  NormalizePairs(out);
}

void ReadOwnerReferences(dom::element e, std::vector<OwnerReference>& out,
                         const std::string& path) {
  if (IsNull(e)) return;
  dom::array refs;
  if (e.get_array().get(refs)) throw Problem{path, "expected an array"};
  out.reserve(refs.size());
  std::size_t i = 0;
  for (dom::element ref : refs) {
    const std::string refPath = path + "[" + std::to_string(i++) + "]";
    OwnerReference& r = out.emplace_back();
    for (auto field : ObjectOf(ref, refPath)) {
      const std::string_view key = field.key;
      if (key == "apiVersion") {
        ReadString(field.value, r.APIVersion, refPath + ".apiVersion");
      } else if (key == "kind") {
        ReadString(field.value, r.Kind, refPath + ".kind");
      } else if (key == "name") {
        ReadString(field.value, r.Name, refPath + ".name");
      } else if (key == "uid") {
        ReadString(field.value, r.UID, refPath + ".uid");
      } else if (key == "controller") {
        ReadBool(field.value, r.Controller, refPath + ".controller");
      } else if (key == "blockOwnerDeletion") {
        ReadBool(field.value, r.BlockOwnerDeletion, refPath + ".blockOwnerDeletion");
      }
    }
  }
}

void ReadMetadata(dom::element e, ObjectMeta& meta, const std::string& path) {
  if (IsNull(e)) return;
  for (auto field : ObjectOf(e, path)) {
    const std::string_view key = field.key;
    if (key == "name") {
      ReadString(field.value, meta.Name, path + ".name");
    } else if (key == "namespace") {
      ReadString(field.value, meta.Namespace, path + ".namespace");
    } else if (key == "uid") {
      ReadString(field.value, meta.UID, path + ".uid");
    } else if (key == "labels") {
      ReadStringMap(field.value, meta.Labels, path + ".labels");
    } else if (key == "annotations") {
      ReadStringMap(field.value, meta.Annotations, path + ".annotations");
    } else if (key == "ownerReferences") {
      ReadOwnerReferences(field.value, meta.OwnerReferences, path + ".ownerReferences");
    }
  }
}

// Reads an object's metadata; other members (type, spec, status) are skipped.
// The type is left empty: callers set it from discovery.
void ReadObject(dom::object obj, ObjectMeta& meta, const std::string& path) {
  dom::element metadata;
  if (obj["metadata"].get(metadata)) return;
  ReadMetadata(metadata, meta, path.empty() ? "metadata" : path + ".metadata");
}

// Calls `fn(item, path)` for each element of the list's "items".
template <typename Fn>
void ForEachItem(dom::object root, Fn fn) {
  dom::element items;
  if (root["items"].get(items) || IsNull(items)) return;
  dom::array arr;
  if (items.get_array().get(arr)) throw Problem{"items", "expected an array"};
  std::size_t i = 0;
  for (dom::element item : arr) {
    fn(item, "items[" + std::to_string(i++) + "]");
  }
}

Error ProblemError(const char* what, const Problem& p) {
  return Errorf("decoding %s: %s: %s", what, p.path, p.what);
}

}  // namespace

struct PageDecoder::Impl {
  dom::parser parser;

  // Parses `body` into the root object, or an error naming `what`.
  Result<dom::object> Root(std::string& body, const char* what) {
    if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
      body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    }
    dom::element doc;
    if (auto err = parser.parse(body.data(), body.size(), false).get(doc)) {
      return Fail(Errorf("decoding %s: %s", what, simdjson::error_message(err)));
    }
    dom::object root;
    if (doc.get_object().get(root)) {
      return Fail(Errorf("decoding %s: the answer is not a JSON object", what));
    }
    return root;
  }
};

PageDecoder::PageDecoder() : impl_(std::make_unique<Impl>()) {
  // Deeper documents fail with a depth error instead of straining the stack.
  // If this allocation fails, the first parse allocates again and reports it.
  if (impl_->parser.allocate(kInitialCapacity, kMaxJSONDepth) != simdjson::SUCCESS) return;
}

PageDecoder::~PageDecoder() = default;

Status PageDecoder::DecodeMetadataList(std::string& body, MetadataPage& out) {
  auto root = impl_->Root(body, "list");
  if (!root) return Fail(root.error());
  out.Items.clear();
  out.Continue.clear();
  try {
    dom::element metadata;
    if (!(*root)["metadata"].get(metadata) && !IsNull(metadata)) {
      dom::element token;
      if (!ObjectOf(metadata, "metadata")["continue"].get(token)) {
        ReadString(token, out.Continue, "metadata.continue");
      }
    }
    dom::element items;
    if (!(*root)["items"].get(items) && !IsNull(items)) {
      dom::array arr;
      if (items.get_array().get(arr)) throw Problem{"items", "expected an array"};
      out.Items.reserve(arr.size());
    }
    ForEachItem(*root, [&](dom::element item, const std::string& path) {
      ReadObject(ObjectOf(item, path), out.Items.emplace_back(), path);
    });
  } catch (const Problem& p) {
    out.Items.clear();
    out.Continue.clear();
    return Fail(ProblemError("list", p));
  }
  return {};
}

Result<ObjectMeta> PageDecoder::DecodeObjectMetadata(std::string& body) {
  auto root = impl_->Root(body, "object");
  if (!root) return Fail(root.error());
  ObjectMeta meta;
  try {
    ReadObject(*root, meta, "");
  } catch (const Problem& p) {
    return Fail(ProblemError("object", p));
  }
  return meta;
}

Result<std::vector<StringPairs>> PageDecoder::DecodeConfigMapData(std::string& body) {
  auto root = impl_->Root(body, "list");
  if (!root) return Fail(root.error());
  std::vector<StringPairs> out;
  try {
    ForEachItem(*root, [&](dom::element item, const std::string& path) {
      StringPairs& data = out.emplace_back();
      dom::element value;
      if (!ObjectOf(item, path)["data"].get(value)) ReadStringMap(value, data, path + ".data");
    });
  } catch (const Problem& p) {
    return Fail(ProblemError("list", p));
  }
  return out;
}

}  // namespace cbp::kube
