/*
 * Reads a proxy_info element into a PROXY_SETTINGS and derives at its end tag whether a proxy was
 * named. Because configured is worked out only there, the elements may come in any order, and
 * input that ends early leaves it as it was before the call.
 */
#include "records/proxy_settings.h"

#include <cstring>

#include "codes/error_codes.h"
#include "xml/xml_reader.h"

void PROXY_SETTINGS::clear() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  // The ports must follow the memset, which would zero them. They stay 80 when the input gives no
  // port.
  http_server_port = 80;
  socks_server_port = 80;
}

int parse_proxy(PROXY_SETTINGS& proxy, XML_READER& xp) {
  while (!xp.next_tag()) {
    if (!xp.token_is_tag) continue;
    if (xp.matches("/proxy_info")) {
      // Only the names count: use_http_proxy alone gives false, while a SOCKS server name without
      // use_socks_proxy gives true.
      proxy.configured = proxy.http_server_name[0] != '\0' || proxy.socks_server_name[0] != '\0';
      return 0;
    }
    if (xp.read_flag("use_http_proxy", proxy.use_http_proxy)) continue;
    if (xp.read_flag("use_socks_proxy", proxy.use_socks_proxy)) continue;
    if (xp.read_flag("use_http_auth", proxy.use_http_auth)) continue;
    if (xp.read_text("http_server_name", proxy.http_server_name, sizeof(proxy.http_server_name))) {
      continue;
    }
    if (xp.read_int("http_server_port", proxy.http_server_port)) continue;
    if (xp.read_text("http_user_name", proxy.http_user_name, sizeof(proxy.http_user_name))) {
      continue;
    }
    if (xp.read_text("http_user_passwd", proxy.http_user_passwd, sizeof(proxy.http_user_passwd))) {
      continue;
    }
    if (xp.read_text("socks_server_name", proxy.socks_server_name,
                     sizeof(proxy.socks_server_name))) {
      continue;
    }
    if (xp.read_int("socks_server_port", proxy.socks_server_port)) continue;
    if (xp.read_text("socks5_user_name", proxy.socks5_user_name, sizeof(proxy.socks5_user_name))) {
      continue;
    }
    if (xp.read_text("socks5_user_passwd", proxy.socks5_user_passwd,
                     sizeof(proxy.socks5_user_passwd))) {
      continue;
    }
    if (xp.read_text("no_proxy", proxy.no_proxy, sizeof(proxy.no_proxy))) continue;
    // Anything else is ignored token by token.
  }
  return kErrXmlParse;
}
