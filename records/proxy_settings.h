// PROXY_SETTINGS: the user's proxy configuration from the init data's
// proxy_info element. vmpilot keeps it only as part of the init data record.
#ifndef VMPILOT_RECORDS_PROXY_SETTINGS_H_
#define VMPILOT_RECORDS_PROXY_SETTINGS_H_

#include "codes/error_codes.h"

struct XML_READER;

struct PROXY_SETTINGS {
  bool configured;  // derived: an HTTP or SOCKS server name was given
  bool use_http_proxy;
  bool use_socks_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];

  PROXY_SETTINGS() { clear(); }
  // Flags false, texts empty, both ports 80.
  void clear();
};

// Reads the contents of proxy_info up to "/proxy_info"; other tokens are
// ignored. Returns 0, or kErrXmlParse when the input ends first.
int parse_proxy(PROXY_SETTINGS& proxy, XML_READER& xp);

#endif  // VMPILOT_RECORDS_PROXY_SETTINGS_H_
