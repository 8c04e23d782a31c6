/*
 * Turns the command line into a WebOptions, a request for help or an error text. parseWebOptions()
 * walks the arguments once, takes the one after each option as its value and checks numbers,
 * addresses and names as they come; a repeated option overwrites the earlier value. Rules that tie
 * options together wait until after the loop, because options may come in any order. Files are
 * only named here, not opened.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "broker_address.h"
#include "rig_messages.h"

namespace oculatra::web {

// The ranges and defaults quoted here are enforced or set elsewhere, so a change to one, such as
// the 500 of --pictures, has to be made in both places.
const char kWebUsage[] =
    "Usage: OculatraWeb [options]\n"
    "  --listen ADDR:PORT     where to serve (default: 127.0.0.1:8190); another address than\n"
    "                         loopback needs --token-file\n"
    "  --token-file FILE      the secret that requests must carry (a file of mode 0600)\n"
    "  --tls-cert FILE        serve HTTPS with this certificate chain (PEM); needs --tls-key\n"
    "  --tls-key FILE         the certificate's private key (PEM)\n"
    "  --pictures N           thumbnails on the page (default: 12, at most 500)\n"
    "  --decode-limit MIB     the most one thumbnail's decode may allocate (default: 256)\n"
    "  --mqtt URL             join a rig through its broker, mqtt://[user@]host[:port] or\n"
    "                         mqtts://...; needs --rig\n"
    "  --rig NAME             the rig's name\n"
    "  --node ID              this machine's name in the rig (default: its host name)\n"
    "  --mqtt-password-file FILE  the broker's password (a file of mode 0600)\n"
    "  --mqtt-cafile FILE     the certificates that sign the broker's (mqtts)\n"
    "  --help, -h             write this text and exit\n";

namespace {

bool parseNumber(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  // strtol() sets errno on overflow but does not clear it on success, so an old error would refuse
  // a good number. Text without digits leaves end at its start, and "12x" leaves it at the x; both
  // are refused.
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

// "ADDR:PORT", "[V6]:PORT" or ":PORT" (all addresses).
bool parseListen(const std::string& text, std::string& host, int& port) {
  // The last colon, because an IPv6 address has its own: "[::1]:8190" splits into "[::1]" and
  // 8190. A bare "::1" splits into ":" and 1, and is refused below because ":" is no address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  long number = 0;
  if (!parseNumber(text.c_str() + colon + 1, 0, 65535, number)) return false;  // 0: any free port
  port = static_cast<int>(number);
  unsigned char address[16];
  // Apart from "localhost" only literal addresses pass, so nothing here waits for a name lookup.
  // The 16 bytes hold either kind, and only the success of the conversion is used.
  return host == "localhost" || inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (host == "localhost" || host == "::1") return true;
  // In host byte order the top byte is the address's first number, so everything that starts with
  // 127 is loopback. IPv6 loopback is matched by its short spelling alone; another spelling counts
  // as not loopback and needs a token.
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

WebParse parseWebOptions(int argc, const char* const* argv) {
  WebParse result;
  WebOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      result.help = true;
      return result;
    }
    // Checked before the value, so an unknown last argument is not reported as lacking one. A new
    // option must be added to this list as well as handled below.
    if (option != "--listen" && option != "--token-file" && option != "--pictures" &&
        option != "--tls-cert" && option != "--tls-key" && option != "--decode-limit" &&
        option != "--mqtt" && option != "--rig" && option != "--node" &&
        option != "--mqtt-password-file" && option != "--mqtt-cafile") {
      result.error = "unknown option '" + option + "'";
      return result;
    }
    // Empty values are refused, so an empty string in options means "not given", which the checks
    // after the loop rely on.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      result.error = "option " + option + " needs a value";
      return result;
    }
    const char* value = argv[++i];
    long number = 0;
    if (option == "--listen" && !parseListen(value, options.host, options.port)) {
      result.error = "--listen takes ADDR:PORT, such as 127.0.0.1:8190 or [::1]:8190";
      return result;
    }
    if (option == "--token-file") options.tokenFile = value;
    if (option == "--tls-cert") options.tlsCert = value;
    if (option == "--tls-key") options.tlsKey = value;
    if (option == "--mqtt") options.mqttUrl = value;
    if (option == "--mqtt-password-file") options.mqttPasswordFile = value;
    if (option == "--mqtt-cafile") options.mqttCaFile = value;
    if ((option == "--rig" || option == "--node") && !rig::isTopicName(value)) {
      result.error = option + " takes 1 to 64 of A-Z a-z 0-9 . _ -";
      return result;
    }
    if (option == "--rig") options.rig = value;
    if (option == "--node") options.node = value;
    if (option == "--decode-limit") {
      if (!parseNumber(value, 16, 65536, number)) {
        result.error = "--decode-limit takes a number of MiB from 16 to 65536";
        return result;
      }
      options.decodeLimitMiB = static_cast<int>(number);
    }
    if (option == "--pictures") {
      if (!parseNumber(value, 1, 500, number)) {
        result.error = "--pictures takes a number from 1 to 500";
        return result;
      }
      options.pictures = static_cast<int>(number);
    }
  }
  // The two sides differ when just one of the pair was given.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    result.error = "--tls-cert and --tls-key go together";
    return result;
  }
  std::string why;
  // Only the verdict is used here; main() parses the URL again to get the broker.
  if (!options.mqttUrl.empty() && !rig::parseBrokerUrl(options.mqttUrl, why)) {
    result.error = "--mqtt: " + why;
    return result;
  }
  if (options.mqttUrl.empty() != options.rig.empty()) {
    result.error = "--mqtt and --rig go together";
    return result;
  }
  // --rig needs no mention: without --mqtt it was refused just above.
  if (options.mqttUrl.empty() &&
      (!options.node.empty() || !options.mqttPasswordFile.empty() || !options.mqttCaFile.empty())) {
    result.error = "--node, --mqtt-password-file and --mqtt-cafile need --mqtt";
    return result;
  }
  if (!isLoopback(options.host) && options.tokenFile.empty()) {
    result.error = "serving " + options.host +
                   " (not loopback) needs --token-file: anyone on the network could reach the"
                   " camera";
    return result;
  }
  // Set only here, so a caller that finds options knows that every check has passed.
  result.options = options;
  return result;
}

}  // namespace oculatra::web
