/*
 * Tests the website icon widget and its cache against a loopback HTTPS favicon service. The
 * fixture builds a client that accepts the tests' own certificate authority and points the cache
 * at the server's host and port. Icons given a domain show a globe at first; the tests then await
 * the cache's lookup for the same address and drain the loop so the result reaches the widgets.
 * The recorded requests show what was really fetched, and so what came from the cache or was never
 * asked for.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "base/http.h"
#include "base/loop.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "support/test_display.h"
#include "ui/widgets/website_icon.h"

using namespace tovira;

namespace {

// The display has to be open before gtkmm's wrapper tables are set up. SetUp() calls this for each
// test and stops there if it fails.
bool toolkitReady() {
  if (!tovira::testing::openTestDisplay())
    return false;
  Gtk::Main::init_gtkmm_internals();
  return true;
}

std::string pngBytes(int size) {
  auto pixbuf = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, size, size);
  pixbuf->fill(0x16A34AFF);
  gchar* buffer = nullptr;
  gsize length = 0;
  // The buffer comes from GLib's allocator and belongs to the caller, so it is copied into the
  // string and then released with g_free.
  pixbuf->save_to_buffer(buffer, length, "png");
  std::string bytes(buffer, length);
  g_free(buffer);
  return bytes;
}

bool showsGlobe(Gtk::Image& image) {
  // The storage type is checked first because the icon name describes what is shown only when the
  // image holds a named icon, not a pixbuf.
  return image.get_storage_type() == Gtk::IMAGE_ICON_NAME &&
         image.property_icon_name().get_value() == "web-browser-symbolic" &&
         image.get_pixel_size() == 20;
}

// A favicon service on loopback (HTTPS with the tests' certificate) that counts requests per
// domain and answers a 64-pixel PNG, a 404 for "missing.example" and bytes that are no image
// for "garbage.example"; answers for "slow.example" wait until released.
class WebsiteIconTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(toolkitReady()) << "no display";
    png_ = pngBytes(64);
    certificate_ = tovira::testing::testServerCertificate();
    server_ = std::make_unique<tovira::testing::LoopbackServer>(
        tovira::testing::LoopbackServerOptions{.certificate = certificate_.get()});
    server_->handle("/s2/favicons", [this](SoupServerMessage* message, const std::string&) {
      GHashTable* query =
          soup_server_message_get_uri(message) != nullptr
              ? soup_form_decode(g_uri_get_query(soup_server_message_get_uri(message)))
              : nullptr;
      // Both values are copied into strings before the table is released, since unreferencing it
      // frees the text it holds.
      const std::string domain = static_cast<const char*>(g_hash_table_lookup(query, "domain"));
      const std::string size = static_cast<const char*>(g_hash_table_lookup(query, "sz"));
      g_hash_table_unref(query);
      // Recorded before the answer is chosen, so failed fetches count too. A request for
      // example.com at size 64 is kept as example.com@64.
      requests_.push_back(domain + "@" + size);
      if (domain == "missing.example") {
        soup_server_message_set_status(message, 404, nullptr);
        return;
      }
      // The bad bytes still go out with status 200 and type image/png, so nothing but decoding
      // them can reveal the problem.
      const std::string body = domain == "garbage.example" ? std::string("not an image") : png_;
      soup_server_message_set_status(message, 200, nullptr);
      // The body is local to this handler, so the response needs its own copy.
      soup_server_message_set_response(message, "image/png", SOUP_MEMORY_COPY, body.data(),
                                       body.size());
    });
    base::HttpClientOptions options;
    // With the system roots off, the test authority added below is what the server's certificate
    // is checked against.
    options.trustSystemRoots = false;
    options.extraRootCertificates = {tovira::testing::readFile(std::string(TOVIRA_SOURCE_DIR) +
                                                               "/tests/support/tls/test-ca.pem")};
    client_ = std::make_unique<base::HttpClient>(options);
    const std::string url = server_->url("");
    host_ = url.substr(std::string("https://").size());
    if (!host_.empty() && host_.back() == '/')
      host_.pop_back();
    cache_ = std::make_unique<WebsiteIconCache>(*client_, host_);
  }

  std::string png_;
  // The server is given a plain pointer to this certificate. Members are destroyed in reverse
  // order, so declaring it first keeps it alive until the server is gone; the client stands before
  // the cache for the same reason.
  base::GObjectRef<GTlsCertificate> certificate_;
  std::unique_ptr<tovira::testing::LoopbackServer> server_;
  std::unique_ptr<base::HttpClient> client_;
  std::string host_;
  std::unique_ptr<WebsiteIconCache> cache_;
  std::vector<std::string> requests_;
};

TEST_F(WebsiteIconTest, ShowsTheGlobeUntilTheFaviconArrivesThenA24PixelImage) {
  WebsiteIcon icon(*cache_);
  EXPECT_TRUE(showsGlobe(icon));
  icon.apply("  Example.COM ");
  EXPECT_TRUE(showsGlobe(icon)) << "loading never blocks: the globe shows meanwhile";
  // Looks up the address the icon is already loading. The single recorded request shows that both
  // share one fetch, and that the spaces and capitals given to the icon were normalised to
  // example.com.
  ASSERT_TRUE(base::runUntilComplete(cache_->lookup(*cache_->addressOf("example.com"))));
  base::drainLoop();
  EXPECT_TRUE(icon.showsFavicon());
  ASSERT_EQ(icon.get_storage_type(), Gtk::IMAGE_PIXBUF);
  EXPECT_EQ(icon.get_pixbuf()->get_width(), 24);
  EXPECT_EQ(icon.get_pixbuf()->get_height(), 24);
  EXPECT_EQ(requests_, std::vector<std::string>{"example.com@64"});

  // A second icon of the same domain asks nobody.
  WebsiteIcon again(*cache_);
  again.apply("example.com");
  // Checked without running the loop, so a cached favicon has to appear within apply() itself.
  EXPECT_TRUE(again.showsFavicon());
  EXPECT_EQ(requests_.size(), 1u);
}

TEST_F(WebsiteIconTest, NoAddressAFailureAndBadBytesShowTheGlobeAndAreNotRetried) {
  WebsiteIcon local(*cache_), missing(*cache_), garbage(*cache_);
  local.apply("printer.local");
  missing.apply("missing.example");
  garbage.apply("garbage.example");
  ASSERT_FALSE(base::runUntilComplete(cache_->lookup(*cache_->addressOf("missing.example"))));
  // Unlike the 404, this lookup succeeds because bytes did arrive; they fail only when turned into
  // an image, and the icon then keeps its globe.
  ASSERT_TRUE(base::runUntilComplete(cache_->lookup(*cache_->addressOf("garbage.example"))));
  base::drainLoop();
  for (WebsiteIcon* icon : {&local, &missing, &garbage}) {
    EXPECT_TRUE(showsGlobe(*icon));
    EXPECT_FALSE(icon->showsFavicon());
  }
  WebsiteIcon missingAgain(*cache_);
  missingAgain.apply("missing.example");
  base::drainLoop();
  EXPECT_TRUE(showsGlobe(missingAgain));
  // printer.local is absent because it has no address to ask for, and missing.example appears once
  // although two icons wanted it: the failure is remembered.
  EXPECT_EQ(requests_, (std::vector<std::string>{"missing.example@64", "garbage.example@64"}));
}

TEST_F(WebsiteIconTest, AnAnswerForAnIconThatIsGoneOrShowsAnotherDomainIsDropped) {
  auto gone = std::make_unique<WebsiteIcon>(*cache_);
  gone->apply("gone.example");
  WebsiteIcon changed(*cache_);
  changed.apply("first.example");
  // Switches while the first domain's fetch is pending, so its late answer must not replace the
  // globe.
  changed.apply("printer.local");
  gone.reset();
  // GLib has no separate getter for this mask, so setting it once returns the old value and the
  // next call adds criticals to that. A late answer that touched the destroyed icon and raised a
  // critical would then abort the test.
  const GLogLevelFlags fatal =
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(fatal | G_LOG_LEVEL_CRITICAL));
  ASSERT_TRUE(base::runUntilComplete(cache_->lookup(*cache_->addressOf("gone.example"))));
  ASSERT_TRUE(base::runUntilComplete(cache_->lookup(*cache_->addressOf("first.example"))));
  base::drainLoop();
  // The mask is process-wide, so it is put back for the tests that follow.
  g_log_set_always_fatal(fatal);
  EXPECT_TRUE(showsGlobe(changed)) << "the later domain has no address";
}

} // namespace
