/*
 * Checks that OpenSslErrors joins the texts of OpenSSL's error queue, empties it, and gives the
 * fallback when nothing is queued, and that OpenSslError puts a context in front. The queue is per
 * thread and outlives each call, so the order of the steps matters.
 */
#include "util/openssl_handles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace cbp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Queues OpenSSL's error for reading a certificate out of `text`.
void FailToReadCertificate(std::string_view text) {
  // The BIO reads the bytes in place, so `text` has to outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  ASSERT_TRUE(bio);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_FALSE(cert);
}

TEST(OpenSslErrorsTest, TextsOfTheQueueThenTheFallback) {
  // An error left queued on this thread would appear instead of the fallback.
  ERR_clear_error();
  EXPECT_EQ(OpenSslErrors(), "unknown error");
  EXPECT_EQ(OpenSslErrors("none"), "none");

  FailToReadCertificate("not a certificate");
  FailToReadCertificate("still not one");
  const std::string both = OpenSslErrors();
  EXPECT_THAT(both, HasSubstr("no start line"));
  EXPECT_THAT(both, HasSubstr("; "));  // one text for each queued error
  EXPECT_EQ(OpenSslErrors(), "unknown error") << "the queue is emptied";

  FailToReadCertificate("garbage");
  const Error err = OpenSslError("reading the certificate");
  EXPECT_THAT(err.Text(), StartsWith("reading the certificate: "));
  EXPECT_THAT(err.Text(), HasSubstr("no start line"));
}

}  // namespace
}  // namespace cbp
