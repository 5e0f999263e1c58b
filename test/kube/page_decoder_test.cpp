/*
 * These tests feed JSON text to PageDecoder and compare the records, continue tokens and error
 * texts that come back. List pages go through two paths, one filling a MetadataPage and one
 * appending to a RecordStore, and the helpers List and ErrorText run both on the same body and
 * require them to agree. List serves bodies that must decode and ErrorText serves bodies that may
 * fail, so most tables get the cross-check without asking for it. Some tests keep one decoder
 * across several bodies, so that state left over from an earlier decode would show up in a later
 * one.
 */
#include "kube/page_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/metadata_list_check.h"

namespace cbp::kube {

// Readable failures for records compared with EXPECT_EQ.
static void PrintTo(const ObjectMeta& m, std::ostream* os) {
  *os << "{name=" << ::testing::PrintToString(m.Name) << " ns=" << m.Namespace << " uid=" << m.UID
      << " labels=" << ::testing::PrintToString(m.Labels)
      << " owners=[";
  // The two flags are printed as adjacent digits, so an owner with Controller set and
  // BlockOwnerDeletion clear ends in "10".
  for (const auto& r : m.OwnerReferences) {
    *os << "{" << r.APIVersion << " " << r.Kind << " " << r.Name << " " << r.UID << " "
        << r.Controller << r.BlockOwnerDeletion << "}";
  }
  *os << "]}";
}

namespace {

using ::testing::StartsWith;

// Picks which decoding call ErrorText makes. kList stands for both list paths, the page and the
// compact records.
enum class Decoder { kList, kObject, kConfigMaps };

// A store that already holds a record, as one does after a listing's
// first pages: the compact path appends after it.
RecordStore StoreWithOneRecord() {
  // The record has a name, a UID and a label, so the store is not empty in any of these when a
  // decode starts appending.
  ObjectMeta earlier;
  earlier.Name = "earlier";
  earlier.UID = "u0";
  earlier.Labels = {{"k", "v"}};
  RecordStore store;
  store.Add(earlier);
  return store;
}

// Expects the compact records from `first` on to hold what the plain page
// holds, item by item.
void ExpectSameRecords(const MetadataPage& page, const RecordStore& store, std::size_t first,
                       const std::string& body) {
  // The size must match before the loop indexes the store. A failed ASSERT returns from this
  // helper only, and the calling test carries on.
  ASSERT_EQ(store.size(), first + page.Items.size()) << body;
  for (std::size_t k = 0; k < page.Items.size(); ++k) {
    const ObjectMeta& want = page.Items[k];
    const ObjectRecord& got = store[first + k];
    // These three stay empty even when the item's JSON has a "kind", as the first item of kPage
    // does: the decode does not fill them.
    EXPECT_EQ(got.APIVersion, "") << body;
    EXPECT_EQ(got.Kind, "") << body;
    EXPECT_EQ(got.Resource, "") << body;
    EXPECT_EQ(got.Name, want.Name) << body;
    EXPECT_EQ(got.Namespace, want.Namespace) << body;
    EXPECT_EQ(got.UID, want.UID) << body;
    ASSERT_EQ(got.Labels.size(), want.Labels.size()) << body;
    // Labels are compared by position, so the compact path must also produce them in the page's
    // order, with duplicates already resolved.
    for (std::size_t l = 0; l < want.Labels.size(); ++l) {
      EXPECT_EQ(got.Labels[l].first, want.Labels[l].first) << body;
      EXPECT_EQ(got.Labels[l].second, want.Labels[l].second) << body;
    }
    // A compact record keeps just the UID of each owner, in the order of the owner references.
    ASSERT_EQ(got.OwnerUIDs.size(), want.OwnerReferences.size()) << body;
    for (std::size_t o = 0; o < want.OwnerReferences.size(); ++o) {
      EXPECT_EQ(got.OwnerUIDs[o], want.OwnerReferences[o].UID) << body;
    }
  }
}

// The error text of decoding `body`, or "" when it decodes. A failed list
// decode must leave the page empty. The compact path must decide the same
// with the same text, keeping the records its store had before.
std::string ErrorText(Decoder which, std::string body) {
  // A fresh decoder for each call, so a failure in one table entry can't affect the next. Within
  // kList both paths share it, which makes the second run on a decoder that may have just failed.
  PageDecoder d;
  switch (which) {
    case Decoder::kList: {
      MetadataPage page;
      // Starting from a leftover token shows that a failed decode clears it, not merely that it
      // leaves the token unset.
      page.Continue = "stale";
      // Taken before the first decode, so the second path gets the input exactly as the caller
      // passed it.
      std::string copy = body;
      auto st = d.DecodeMetadataList(body, page);
      RecordStore store = StoreWithOneRecord();
      std::string token = "stale";
      auto compact = d.DecodeMetadataRecords(copy, store, token);
      EXPECT_EQ(compact.has_value(), st.has_value()) << body;
      // On success only the agreement of the two outcomes has been checked. Comparing the decoded
      // contents is the work of List.
      if (st) return "";
      EXPECT_TRUE(page.Items.empty() && page.Continue.empty());
      // A failure in a later item must also remove the records already appended for earlier items
      // of the same body, leaving the one from before.
      EXPECT_EQ(store.size(), 1u) << body;
      EXPECT_EQ(store[0].Name, "earlier") << body;
      EXPECT_EQ(token, "") << body;
      // The EXPECT on has_value does not stop the function, so this guard keeps a disagreement
      // from reading an error that does not exist.
      if (!compact) {
        EXPECT_EQ(compact.error().Text(), st.error().Text());
      }
      return st.error().Text();
    }
    case Decoder::kObject: {
      auto meta = d.DecodeObjectMetadata(body);
      return meta ? "" : meta.error().Text();
    }
    case Decoder::kConfigMaps: {
      auto data = d.DecodeConfigMapData(body);
      return data ? "" : data.error().Text();
    }
  }
  // Each enumerator returns inside the switch, so this line serves only a value outside the enum.
  return "";
}

// The page of `body`, which must decode; the compact path, with the same
// decoder, must decode it into the same records and continue token.
MetadataPage List(PageDecoder& d, std::string body) {
  MetadataPage page;
  // Kept to show, after both paths have run on the same string, that decoding left the bytes as
  // they were.
  const std::string original = body;
  auto st = d.DecodeMetadataList(body, page);
  // EXPECT is used because ASSERT needs a function returning void. After a failure the rest still
  // runs and may report further mismatches.
  EXPECT_TRUE(st) << st.error().Text();
  RecordStore store = StoreWithOneRecord();
  std::string token;
  auto compact = d.DecodeMetadataRecords(body, store, token);
  EXPECT_TRUE(compact) << compact.error().Text();
  EXPECT_EQ(body, original);
  EXPECT_EQ(token, page.Continue);
  EXPECT_EQ(store[0].Name, "earlier");
  // The offset 1 skips the record put in beforehand, so page item 0 is compared with store record
  // 1.
  ExpectSameRecords(page, store, 1, original);
  return page;
}

// For bodies that don't depend on what a decoder did before: each call gets a new one.
MetadataPage List(std::string body) {
  PageDecoder d;
  return List(d, std::move(body));
}

// Expected metadata with a name and defaults elsewhere, so comparing with it also proves that no
// other field was filled.
ObjectMeta Named(std::string name) {
  ObjectMeta m;
  m.Name = std::move(name);
  return m;
}

// A list page with every kind of JSON value, white space between tokens,
// escapes and raw multi-byte characters; the decoder skips most of it.
const char* const kPage = R"({"kind" : "PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1",
  "metadata":{"resourceVersion":"7","continue":"tok-1","remainingItemCount":3},
  "items":[
   {"kind":"PartialObjectMetadata","metadata":{
     "name":"m1","namespace":"ns1","uid":"u1","generation":-12.5e+3,"deletionGracePeriodSeconds":0,
     "labels":{"z":"last","a":"first","a":"again","note":"line\nbreak","json":"{\"k\":[1,2]}",
       "text":"caf\u00e9 \ud83d\ude00 ☃ 𝄞"},
     "annotations":{"note":"line\nbreak","json":"{\"k\":[1,2]}","text":"caf\u00e9 \ud83d\ude00 ☃ 𝄞"},
     "ownerReferences":[
       {"apiVersion":"cluster.x-k8s.io/v1beta1","kind":"MachineSet","name":"ms","uid":"o1",
        "controller":true,"blockOwnerDeletion":false,"extra":[null,{},[]]},
       {"apiVersion":"v1","kind":"Secret","name":"s","uid":"o2"}],
     "finalizers":["a/b"],
     "managedFields":[{"fieldsV1":{"f:metadata":{"k:{\"uid\":\"x\"}":{}}},"time":null,"ok":true}]},
    "data":{"k":"v"},
    "spec":{"deep":[[[[]]]],"e":1E-2,"z":0,"f":false}},
	{ "metadata" : { "name" : "m2" } ,"data":null}
  ]
})";

ObjectMeta FirstItemOfPage() {
  ObjectMeta m;
  m.Name = "m1";
  m.Namespace = "ns1";
  m.UID = "u1";
  m.Labels = {{"a", "again"},
              {"json", R"({"k":[1,2]})"},
              {"note", "line\nbreak"},
              {"text", "caf\u00e9 \U0001F600 \u2603 \U0001D11E"},
              {"z", "last"}};
  // The second owner has neither flag in the JSON, and both read as false.
  m.OwnerReferences = {{"cluster.x-k8s.io/v1beta1", "MachineSet", "ms", "o1", true, false},
                       {"v1", "Secret", "s", "o2", false, false}};
  return m;
}

TEST(PageDecoderTest, DecodesAListPage) {
  PageDecoder d;
  MetadataPage page = List(d, kPage);
  EXPECT_EQ(page.Continue, "tok-1");
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0], FirstItemOfPage());
  EXPECT_EQ(page.Items[1], Named("m2"));

  // The same decoder, after a failure half-way through an escaped member
  // name, decodes the next page from scratch.
  std::string bad = R"({"items":[{"metadata":{"n\u0061me":"x","labels":{"k":1}}}]})";
  // The item's name is read before the numeric label value stops the decode, so a decoder that
  // kept partial results would carry "x" or its unescaped key into the next page.
  MetadataPage failed;
  EXPECT_FALSE(d.DecodeMetadataList(bad, failed));
  RecordStore failedStore;
  std::string token;
  EXPECT_FALSE(d.DecodeMetadataRecords(bad, failedStore, token));
  // This store started empty, so nothing of the half-read item may remain in it.
  EXPECT_TRUE(failedStore.empty());
  // The escaped key spells "name" again and must still be recognised after the failure. The
  // missing list metadata gives an empty token, not "tok-1" from the first page.
  page = List(d, R"({"items":[{"metadata":{"n\u0061me":"m3"}}]})");
  EXPECT_EQ(page.Continue, "");
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0], Named("m3"));
}

TEST(PageDecoderTest, DecodesObjectMetadataAndConfigMapData) {
  PageDecoder d;
  std::string object = R"({"apiVersion":"v1","kind":"Secret","data":{"x":"eA=="},
    "metadata":{"name":"s1","namespace":"ns1","uid":"u","labels":{"b":"2","a":"1"}}})";
  // The "data" member before the metadata is skipped, and the labels given as b, a come back as a,
  // b.
  auto meta = d.DecodeObjectMetadata(object);
  ASSERT_TRUE(meta) << meta.error().Text();
  ObjectMeta want = Named("s1");
  want.Namespace = "ns1";
  want.UID = "u";
  want.Labels = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(*meta, want);

  std::string page = kPage;
  auto fromPage = d.DecodeObjectMetadata(page);  // the list's own metadata
  ASSERT_TRUE(fromPage) << fromPage.error().Text();
  // The metadata at the top of a list page has none of the members that ObjectMeta keeps, so the
  // call succeeds with an empty result and does not look into the items.
  EXPECT_EQ(*fromPage, ObjectMeta{});

  auto data = d.DecodeConfigMapData(page);
  ASSERT_TRUE(data) << data.error().Text();
  // The result has one entry for each item, so positions line up with the page. An item whose
  // "data" is null still takes its place, as an empty entry.
  EXPECT_EQ(*data, (std::vector<StringPairs>{{{"k", "v"}}, {}}));

  // The list's metadata is not read for ConfigMaps; values may be null;
  // a later duplicate key or "data" member wins.
  std::string maps = R"({"metadata":5,"items":[{},{"data":{"b":"2","a":null,"b":"3"}},
    {"data":{"x":"1"},"data":{"y":"2"}}]})";
  data = d.DecodeConfigMapData(maps);
  ASSERT_TRUE(data) << data.error().Text();
  // The first item has no "data" and stays as an empty entry. In the second, null reads as "" and
  // the later "b" wins. In the third, the second "data" replaces the first as a whole, so "x" is
  // gone instead of being merged with "y".
  EXPECT_EQ(*data, (std::vector<StringPairs>{{}, {{"a", ""}, {"b", "3"}}, {{"y", "2"}}}));
}

TEST(PageDecoderTest, NullsAndDuplicates) {
  // An owner object whose members are all null still counts as an owner. The expected list has one
  // default reference, not zero.
  ObjectMeta nullOwner;
  nullOwner.OwnerReferences = {OwnerReference{}};
  // The second "labels" object discards "x" from the first, and within it the later "y" wins. The
  // owner is absent because a later null clears the references read before it.
  ObjectMeta onlyLabels;
  onlyLabels.Labels = {{"y", "3"}};
  onlyLabels.Name = "b";
  struct Case {
    const char* name;
    std::string body;
    std::vector<ObjectMeta> items;
    std::string next;
  } cases[] = {
      {"no members", "{}", {}, ""},
      {"null list parts", R"({"metadata":null,"items":null})", {}, ""},
      {"null members read as empty",
       R"({"metadata":{"continue":null},"items":[{"metadata":{"name":null,"namespace":null,
         "uid":null,"labels":null,"annotations":{"a":null},"ownerReferences":[{"apiVersion":null,
         "kind":null,"name":null,"uid":null,"controller":null,"blockOwnerDeletion":null}]}},
         {"metadata":null},{}]})",
       {nullOwner, {}, {}},
       ""},
      {"later members win",
       R"({"metadata":{"continue":"c1","continue":"c2"},"items":[{"metadata":{"name":"a",
         "name":"b","labels":{"x":"1"},"labels":{"y":"2","y":"3"},"ownerReferences":[{"uid":"o"}],
         "ownerReferences":null,"annotations":{"a":"b"},"annotations":null}}]})",
       {onlyLabels},
       "c2"},
      {"a later metadata replaces all of the earlier",
       R"({"items":[{"metadata":{"name":"a","uid":"u"},"metadata":{"name":"b"}}]})",
       {Named("b")},
       ""},
      {"a later null replaces a value", R"({"items":[{"metadata":{"name":"a","name":null}}]})",
       {ObjectMeta{}}, ""},
      {"a later items replaces the earlier",
       R"({"items":[{"metadata":{"name":"a"}}],"items":[],"metadata":{"continue":"c"}})", {}, "c"},
  };
  for (const auto& c : cases) {
    // List also decodes the body into a store, so each rule on nulls and duplicates is checked for
    // the compact records too.
    MetadataPage page = List(c.body);
    EXPECT_EQ(page.Items, c.items) << c.name;
    EXPECT_EQ(page.Continue, c.next) << c.name;
  }
}

TEST(PageDecoderTest, DecodesEscapesAndUnicode) {
  struct Case {
    std::string json;  // a JSON string literal
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\uFFFF")", "A\u00e9\u20ac\uffff"},
      {R"("\ud83d\ude00\uDBFF\uDFFF")", "\U0001F600\U0010FFFF"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"\u00e9\u20ac\U0001F600\x7f\"", "\u00e9\u20ac\U0001F600\x7f"},
  };
  for (const auto& c : cases) {
    // The same literal as a value read, a member name read, and in skipped places.
    MetadataPage page = List(R"({"items":[{"metadata":{"name":)" + c.json + R"(,"labels":{)" +
                             c.json + ":" + c.json + R"(}},"spec":{)" + c.json + ":[" + c.json +
                             "]}}]}");
    ASSERT_EQ(page.Items.size(), 1u) << c.json;
    EXPECT_EQ(page.Items[0].Name, c.want) << c.json;
    // The literal is both key and value of the one label, so member names must be unescaped by the
    // same rules as values, the empty string included.
    EXPECT_EQ(page.Items[0].Labels, (StringPairs{{c.want, c.want}})) << c.json;
  }
  EXPECT_EQ(List(R"({"items":[{"metadata":{"n\u0061me":"m"}}]})").Items, (std::vector{Named("m")}));

  // Escapes and multi-byte characters at every position of strings longer
  // than one vector step of the string scan.
  for (std::size_t at = 0; at <= 40; ++at) {
    // Head and tail add up to 40 characters, so the special sequence moves from the very start (at
    // = 0) through the middle to the very end (at = 40).
    const std::string head(at, 'x'), tail(40 - at, 'y');
    const std::pair<std::string, std::string> forms[] = {
        {head + R"(\")" + tail, head + "\"" + tail},
        {head + R"(\u00e9)" + tail, head + "\u00e9" + tail},
        {head + "\U0001F600" + tail, head + "\U0001F600" + tail},
    };
    for (const auto& [json, want] : forms) {
      // The string appears as "uid", which is read, and as "x", which is skipped, so both ways
      // through the scan meet it at each position.
      MetadataPage page = List(R"({"items":[{"metadata":{"uid":")" + json + R"("},"x":")" + json +
                               R"("}]})");
      ASSERT_EQ(page.Items.size(), 1u) << json;
      EXPECT_EQ(page.Items[0].UID, want) << json;
    }
  }
}

// Offsets count bytes from 0, and what they point at depends on the fault. A bad escape or
// unpaired surrogate is reported at its backslash, a bad hex digit at the digit itself and a
// broken literal at the first byte that differs: in {"a":tru} that is the '}' at byte 8. Input
// that ends early is reported at its length.
TEST(PageDecoderTest, ErrorTexts) {
  using enum Decoder;
  // Broken JSON takes precedence over a wrong type, even one that comes earlier in the body: the
  // case with "uid":true followed by an unfinished "x" array reports byte 42, not the uid. In the
  // same way "[1," is reported as cut short before anyone asks whether it is an object.
  struct Case {
    Decoder decoder;
    std::string body, error;
  } cases[] = {
      // Not JSON.
      {kList, "", "decoding list: invalid JSON at byte 0: unexpected end of input"},
      {kList, " \n\t ", "decoding list: invalid JSON at byte 4: unexpected end of input"},
      {kList, "<html>", "decoding list: invalid JSON at byte 0: expected a value"},
      {kList, R"({"items":[]} x)", "decoding list: invalid JSON at byte 13: unexpected data after the JSON value"},
      {kList, R"({"items":[]}{})", "decoding list: invalid JSON at byte 12: unexpected data after the JSON value"},
      {kList, R"({"a":01})", "decoding list: invalid JSON at byte 6: leading zero in number"},
      {kList, R"({"a":-})", "decoding list: invalid JSON at byte 6: invalid number"},
      {kList, R"({"a":1.})", "decoding list: invalid JSON at byte 7: invalid number"},
      {kList, R"({"a":1e+})", "decoding list: invalid JSON at byte 8: invalid number"},
      {kList, R"({"a":+1})", "decoding list: invalid JSON at byte 5: expected a value"},
      {kList, R"({"a":.5})", "decoding list: invalid JSON at byte 5: expected a value"},
      {kList, R"({"a":tru})", "decoding list: invalid JSON at byte 8: invalid literal"},
      {kList, R"({"a":nulL})", "decoding list: invalid JSON at byte 8: invalid literal"},
      {kList, R"({"a":"\x"})", "decoding list: invalid JSON at byte 6: invalid escape in string"},
      {kList, R"({"a":"\u12G4"})", "decoding list: invalid JSON at byte 10: invalid \\u escape"},
      {kList, R"({"a":"\ud800"})", "decoding list: invalid JSON at byte 6: unpaired surrogate in \\u escape"},
      {kList, R"({"a":"\udc00"})", "decoding list: invalid JSON at byte 6: unpaired surrogate in \\u escape"},
      {kList, R"({"a":"\ud800\u0041"})", "decoding list: invalid JSON at byte 6: unpaired surrogate in \\u escape"},
      {kList, "{\"a\":\"x\ny\"}", "decoding list: invalid JSON at byte 7: control character in string"},
      {kList, "{\"a\":\"x\ty\"}", "decoding list: invalid JSON at byte 7: control character in string"},
      {kList, "{\"a\":\"\xff\"}", "decoding list: invalid JSON at byte 6: invalid UTF-8 in string"},
      {kList, "{\"a\":\"\xc0\xaf\"}", "decoding list: invalid JSON at byte 6: invalid UTF-8 in string"},
      {kList, "{\"a\":\"\xed\xa0\x80\"}", "decoding list: invalid JSON at byte 6: invalid UTF-8 in string"},
      {kList, "{\"a\":\"\xe2\x82\"}", "decoding list: invalid JSON at byte 6: invalid UTF-8 in string"},
      {kList, "{\"\x80\":1}", "decoding list: invalid JSON at byte 2: invalid UTF-8 in string"},
      {kList, R"({"a":1,})", "decoding list: invalid JSON at byte 7: expected a member name"},
      {kList, R"({'a':1})", "decoding list: invalid JSON at byte 1: expected a member name"},
      {kList, R"({"a":[1,]})", "decoding list: invalid JSON at byte 8: expected a value"},
      {kList, R"({"a" 1})", "decoding list: invalid JSON at byte 5: expected ':' after a member name"},
      {kList, R"({"a":1 "b":2})", "decoding list: invalid JSON at byte 7: expected ',' or '}'"},
      {kList, R"({"a":[1 2]})", "decoding list: invalid JSON at byte 8: expected ',' or ']'"},
      {kList, R"({"a":"x)", "decoding list: invalid JSON at byte 7: unexpected end of input"},
      // The same faults where the decoder reads rather than skips.
      {kList, R"({"items":[{"metadata":{"name":"a\q"}}]})", "decoding list: invalid JSON at byte 32: invalid escape in string"},
      {kList, R"({"items":[{"metadata":{"labels":{"a\q":"b"}}}]})", "decoding list: invalid JSON at byte 35: invalid escape in string"},
      {kList, R"({"items":[{"metadata":{"name":"a"}},]})", "decoding list: invalid JSON at byte 36: expected a value"},
      {kList, R"({"items":[{"metadata":{"name":"a"} "x":1}]})", "decoding list: invalid JSON at byte 35: expected ',' or '}'"},
      {kList, R"({"items":[{"metadata":{"uid":true}}],"x":[})", "decoding list: invalid JSON at byte 42: expected a value"},
      {kList, R"({"items":{}} ,)", "decoding list: invalid JSON at byte 13: unexpected data after the JSON value"},
      {kObject, "{", "decoding object: invalid JSON at byte 1: unexpected end of input"},
      {kConfigMaps, R"({"items":[{"data":{"k":"v\"}}]})", "decoding list: invalid JSON at byte 31: unexpected end of input"},
      // Not an object.
      {kList, "[]", "decoding list: the answer is not a JSON object"},
      {kList, R"( "x" )", "decoding list: the answer is not a JSON object"},
      {kList, "null", "decoding list: the answer is not a JSON object"},
      {kList, "[1,", "decoding list: invalid JSON at byte 3: unexpected end of input"},
      {kObject, "12", "decoding object: the answer is not a JSON object"},
      {kConfigMaps, "[{}]", "decoding list: the answer is not a JSON object"},
      // Values of the wrong type, with their paths.
      {kList, R"({"items":{}})", "decoding list: items: expected an array"},
      {kList, R"({"items":"x"})", "decoding list: items: expected an array"},
      {kList, R"({"items":[1]})", "decoding list: items[0]: expected an object"},
      {kList, R"({"items":[{},null]})", "decoding list: items[1]: expected an object"},
      {kList, R"({"items":[{"metadata":[]}]})", "decoding list: items[0].metadata: expected an object"},
      {kList, R"({"items":[{"metadata":{"name":1}}]})", "decoding list: items[0].metadata.name: expected a string"},
      {kList, R"({"items":[{"metadata":{"namespace":true}}]})", "decoding list: items[0].metadata.namespace: expected a string"},
      {kList, R"({"items":[{"metadata":{"uid":{}}}]})", "decoding list: items[0].metadata.uid: expected a string"},
      {kList, R"({"items":[{"metadata":{"labels":[]}}]})", "decoding list: items[0].metadata.labels: expected an object"},
      {kList, R"({"items":[{"metadata":{"name":"a","labels":{"x":1}}}]})", "decoding list: items[0].metadata.labels.x: expected a string"},
      {kList, R"({"items":[{},{"metadata":{"labels":{"a":"b","y":false}}}]})", "decoding list: items[1].metadata.labels.y: expected a string"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":{}}}]})", "decoding list: items[0].metadata.ownerReferences: expected an array"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{},null]}}]})", "decoding list: items[0].metadata.ownerReferences[1]: expected an object"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{"apiVersion":1}]}}]})", "decoding list: items[0].metadata.ownerReferences[0].apiVersion: expected a string"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{"kind":[]}]}}]})", "decoding list: items[0].metadata.ownerReferences[0].kind: expected a string"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{"name":2}]}}]})", "decoding list: items[0].metadata.ownerReferences[0].name: expected a string"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{"uid":false}]}}]})", "decoding list: items[0].metadata.ownerReferences[0].uid: expected a string"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{"controller":"yes"}]}}]})", "decoding list: items[0].metadata.ownerReferences[0].controller: expected a boolean"},
      {kList, R"({"items":[{"metadata":{"ownerReferences":[{"blockOwnerDeletion":0}]}}]})", "decoding list: items[0].metadata.ownerReferences[0].blockOwnerDeletion: expected a boolean"},
      {kList, R"({"metadata":[],"items":[]})", "decoding list: metadata: expected an object"},
      {kList, R"({"metadata":{"continue":5}})", "decoding list: metadata.continue: expected a string"},
      // The first problem in the body is reported, except that the list's own
      // metadata goes before its items.
      {kList, R"({"items":[{"metadata":{"name":1,"uid":2}}]})", "decoding list: items[0].metadata.name: expected a string"},
      {kList, R"({"items":{},"metadata":{"continue":1}})", "decoding list: metadata.continue: expected a string"},
      {kObject, R"({"metadata":{"labels":{"x":1}}})", "decoding object: metadata.labels.x: expected a string"},
      {kObject, R"({"metadata":"x"})", "decoding object: metadata: expected an object"},
      {kConfigMaps, R"({"items":{}})", "decoding list: items: expected an array"},
      {kConfigMaps, R"({"items":[null]})", "decoding list: items[0]: expected an object"},
      {kConfigMaps, R"({"items":[{"data":[]}]})", "decoding list: items[0].data: expected an object"},
      {kConfigMaps, R"({"items":[{"data":{"a":"1"}},{"data":{"k":2}}]})", "decoding list: items[1].data.k: expected a string"},
  };
  for (const auto& c : cases) {
    // For kList entries this also requires the compact path to fail with the same text and to
    // restore its store.
    EXPECT_EQ(ErrorText(c.decoder, c.body), c.error) << c.body;
  }

  // Bad bytes at every position of a long string, read or skipped.
  for (std::size_t at = 0; at <= 40; ++at) {
    // The second entry starts with 0x7f, which is allowed in a string, so the fault is the stray
    // 0x80 after it.
    const std::pair<std::string, const char*> faults[] = {
        {"\x01", "control character in string"},
        {"\x7f\x80", "invalid UTF-8 in string"},
        {"\xf4\x90\x80\x80", "invalid UTF-8 in string"},  // above U+10FFFF
        {R"(\a)", "invalid escape in string"},
    };
    for (const auto& [bad, what] : faults) {
      const std::string value = std::string(at, 'x') + bad + std::string(40 - at, 'y');
      // The first opening puts the string in "uid", which is read, and the second in "x", which is
      // skipped. Both must report the same fault at the matching offset.
      for (const std::string head : {R"({"items":[{"metadata":{"uid":")", R"({"items":[{"x":")"}) {
        // The fault lies after the opening and the run of 'x'. With the second opening, 16 bytes
        // long, and at = 0, the control character is at byte 16. The pair 0x7f 0x80 is reported at
        // byte 17, since its first byte is valid.
        const std::size_t offset = head.size() + at + (bad[0] == '\x7f' ? 1 : 0);
        EXPECT_EQ(ErrorText(kList, head + value + R"("}]})"),
                  Sprintf("decoding list: invalid JSON at byte %d: %s", offset, what))
            << head << at << what;
      }
    }
  }
}

// Balanced arrays around an optional core: Nest(2) is "[[]]". The innermost array counts as a
// level even when it is empty.
std::string Nest(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Wraps the number 1 in objects, so NestObjects(2) is {"a":{"a":1}}. Each level puts 5 bytes
// before the next one, which the expected offsets below rely on.
std::string NestObjects(std::size_t levels) {
  std::string s = "1";
  for (std::size_t i = 0; i < levels; ++i) s = R"({"a":)" + s + "}";
  return s;
}

// Objects and arrays count alike, 512 open levels are accepted, and the error points at the
// bracket that opens level 513. In {"x": followed by 512 arrays the outer object is level 1, so
// the last array is one too many and sits at byte 5 + 511 = 516. The run of 600 unclosed brackets
// reports depth, not the end of input, because the limit is reached first.
TEST(PageDecoderTest, RefusesNestingDeeperThanTheLimit) {
  using enum Decoder;
  // Four containers are open before the labels value, so 508 more fit. The 509th array is refused,
  // at 508 bytes past this text.
  const std::string labels = R"({"items":[{"metadata":{"labels":)";  // labels at depth 4
  // Three containers are open before the spec value, so 509 objects fit. The 510th starts after
  // 509 openings of 5 bytes each, hence the 5 * 509 in the expected offset.
  const std::string spec = R"({"items":[{"spec":)";                    // spec at depth 3
  struct Case {
    Decoder decoder;
    std::string body, error;
  } cases[] = {
      {kObject, std::string(600, '['), "decoding object: JSON nests deeper than 512 levels at byte 512"},
      {kObject, Nest(200000), "decoding object: JSON nests deeper than 512 levels at byte 512"},
      {kList, Nest(512), "decoding list: the answer is not a JSON object"},
      {kList, R"({"x":)" + Nest(511) + "}", ""},
      {kList, R"({"x":)" + Nest(512) + "}", "decoding list: JSON nests deeper than 512 levels at byte 516"},
      // A value of the wrong type is still checked for depth, and the depth
      // error goes first.
      {kList, labels + Nest(508) + "}}]}", "decoding list: items[0].metadata.labels: expected an object"},
      {kList, labels + Nest(509) + "}}]}",
       "decoding list: JSON nests deeper than 512 levels at byte " + std::to_string(labels.size() + 508)},
      {kList, spec + NestObjects(509) + "}]}", ""},
      {kList, spec + NestObjects(510) + "}]}",
       "decoding list: JSON nests deeper than 512 levels at byte " + std::to_string(spec.size() + 5 * 509)},
      {kConfigMaps, spec + NestObjects(510) + "}]}",
       "decoding list: JSON nests deeper than 512 levels at byte " + std::to_string(spec.size() + 5 * 509)},
  };
  for (const auto& c : cases) {
    // The label is cut to 60 characters because one of the bodies is 400,000 bytes long.
    EXPECT_EQ(ErrorText(c.decoder, c.body), c.error) << c.body.substr(0, 60);
  }
}

// Every cut of a page fails cleanly at the cut, and damaged bytes anywhere
// fail or decode without reading outside the body (run under ASan too). A
// damaged list is refused exactly when it is no longer JSON or no longer
// has the shape of a list (as a second parser reads it), and what is still
// accepted decodes to the names, labels and owners that parser reads.
TEST(PageDecoderTest, CutAndDamagedBodiesFailCleanly) {
  const std::string page = kPage;
  // The cuts below rely on this. If white space followed the last brace, removing just that would
  // leave a complete page that decodes.
  ASSERT_EQ(page.back(), '}');
  // "what" is the word used in the error prefix. The config map decoder reads a list as well, so
  // its errors say "list".
  const struct {
    Decoder decoder;
    const char* what;
  } decoders[] = {{Decoder::kList, "list"}, {Decoder::kObject, "object"}, {Decoder::kConfigMaps, "list"}};
  for (const auto& d : decoders) {
    // Starts with the empty body and stops one byte short of the whole page. Cuts inside an
    // escape, a literal, a number or a multi-byte character must all report the end of input at
    // the cut, not a malformed token.
    for (std::size_t n = 0; n < page.size(); ++n) {
      EXPECT_EQ(ErrorText(d.decoder, page.substr(0, n)),
                Sprintf("decoding %s: invalid JSON at byte %d: unexpected end of input", d.what, n))
          << "cut at " << n;
    }
  }
  // The quote and backslash move the ends of strings, and the brackets and comma change the
  // structure. The zero byte is a control character, 0x80 is a continuation byte with no lead, and
  // 0xff never occurs in UTF-8. A replacement can equal the byte already there, or fall where the
  // page stays valid, so success is a possible outcome.
  const char damage[] = {'"', '\\', '{', ']', ',', '\0', '\x80', '\xff'};
  PageDecoder kept;  // one decoder for every damaged list, as for the pages of a listing
  for (std::size_t at = 0; at < page.size(); ++at) {
    for (char c : damage) {
      std::string body = page;
      body[at] = c;
      for (const auto& d : decoders) {
        // The exact text depends on where the damage lands, so only its prefix is checked. For
        // lists, ErrorText also compares the two paths on the damaged body.
        const std::string text = ErrorText(d.decoder, body);
        if (!text.empty()) {
          EXPECT_THAT(text, StartsWith("decoding ")) << at;
        }
      }
      // The decoder works on its own copy, so the comparison below gets the damaged text just as
      // it was built.
      std::string list = body;
      MetadataPage got;
      // The kept decoder has been through the earlier damaged bodies, refused ones among them, so
      // anything they left behind would show up as a disagreement here.
      const Status decoded = kept.DecodeMetadataList(list, got);
      // An empty string means that the second parser agrees on both the verdict and the contents.
      // The byte goes through unsigned char so that 0xff prints as 255 where plain char is signed.
      EXPECT_EQ(cbp::testing::MetadataListDisagreement(body, decoded, got), "")
          << "byte " << at << " set to " << static_cast<int>(static_cast<unsigned char>(c));
    }
  }
}

}  // namespace
}  // namespace cbp::kube
