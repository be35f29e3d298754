// The plugin spec: the declarative description of the REST services a data
// source of this plugin can reach (servers, authentication methods,
// variables, query definitions). The records double as the JSON form the
// editors receive, so member names follow the JSON keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace pluginspec {

// A list that remembers whether it was ever given (read from a JSON array or
// created on purpose) as opposed to absent/null. Only lists written even when
// empty care: an absent one is written as null, a given empty one as [].
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT
  // An empty list that is written as [] rather than null.
  static List Empty() {
    List l;
    l.given_ = true;
    return l;
  }
  bool isNull() const { return this->empty() && !given_; }
  void markGiven() { given_ = true; }
  friend bool operator==(const List& a, const List& b) {
    return a.isNull() == b.isNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool given_ = false;
};

// A map keyed by id, iterated (and written) in ascending key order, with the
// same absent/given distinction as List.
template <class T>
class Map : public std::map<std::string, T, std::less<>> {
 public:
  using Base = std::map<std::string, T, std::less<>>;
  using Base::Base;
  static Map Empty() {
    Map m;
    m.given_ = true;
    return m;
  }
  bool isNull() const { return this->empty() && !given_; }
  void markGiven() { given_ = true; }
  // The value under key or nullptr.
  const T* get(std::string_view key) const {
    auto it = this->find(key);
    return it == this->end() ? nullptr : &it->second;
  }
  T* get(std::string_view key) {
    auto it = this->find(key);
    return it == this->end() ? nullptr : &it->second;
  }
  friend bool operator==(const Map& a, const Map& b) {
    return a.isNull() == b.isNull() && static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

 private:
  bool given_ = false;
};

// Enumerations are plain strings: only the listed values change behaviour
// and the engine compares them exactly; any other value is kept as read.
using ServiceType = std::string;
inline constexpr std::string_view kServiceTypeRest = "rest";

using AuthType = std::string;
inline constexpr std::string_view kAuthTypeNone = "none";
inline constexpr std::string_view kAuthTypeBasic = "basic";
inline constexpr std::string_view kAuthTypeBearer = "bearer";
inline constexpr std::string_view kAuthTypeAPIKeys = "api_keys";
inline constexpr std::string_view kAuthTypeOAuth2ClientCredentials = "oauth2_client_credentials";

using ParamType = std::string;
inline constexpr std::string_view kParamTypeString = "string";
inline constexpr std::string_view kParamTypeNumber = "number";
inline constexpr std::string_view kParamTypeBoolean = "boolean";
inline constexpr std::string_view kParamTypeArray = "array";
inline constexpr std::string_view kParamTypeObject = "object";

using ItemType = std::string;
inline constexpr std::string_view kItemTypeString = "string";
inline constexpr std::string_view kItemTypeNumber = "number";
inline constexpr std::string_view kItemTypeBoolean = "boolean";
inline constexpr std::string_view kItemTypeObject = "object";

using FetchOptionsParamType = std::string;
inline constexpr std::string_view kFetchOptionsParamTypeConst = "const";

using ParsingOptionFormat = std::string;
inline constexpr std::string_view kParsingOptionFormatTimeseries = "timeseries";

using PaginationStrategy = std::string;
inline constexpr std::string_view kPaginationStrategyOffset = "offset";
inline constexpr std::string_view kPaginationStrategyLinkHeader = "link_header";
inline constexpr std::string_view kPaginationStrategyPage = "page";
inline constexpr std::string_view kPaginationStrategyCursor = "cursor";

using LinkRole = std::string;

// Where a query parameter goes.
inline constexpr std::string_view kParamInQuery = "query";
inline constexpr std::string_view kParamInPath = "path";
inline constexpr std::string_view kParamInBody = "body";
inline constexpr std::string_view kParamInHeader = "header";

// The methods a query definition may name (any letter case; empty is GET).
// Other methods are refused by Validate.
inline constexpr std::string_view kQueryMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH"};
// Where an api_keys entry sends its key: a request header (the default) or
// a URL query parameter named by its `key`.
inline constexpr std::string_view kAuthKeyInQuery = "query";

struct ShowIfDef {
  std::string ref;
  std::string equals;
  bool operator==(const ShowIfDef&) const = default;
};

struct VariableRef {
  std::string ref;
  bool hidden = false;
  bool required = false;
  std::optional<ShowIfDef> showIf;
  bool operator==(const VariableRef&) const = default;
};

struct VariableOption {
  std::string value;
  std::string label;
  std::string description;
  bool operator==(const VariableOption&) const = default;
};

struct Variable {
  std::string name;
  std::string description;
  std::string placeholder;
  std::string defaultValue;  // JSON "default"
  List<VariableOption> options;
  bool operator==(const Variable&) const = default;
};

struct Link {
  std::string href;
  std::string text;
  std::string icon;
  LinkRole role;
  bool operator==(const Link&) const = default;
};

struct AuthMethodKey {
  std::string key;  // the header (or, "in": "query", the query parameter) carrying the key
  std::string name;
  std::string description;
  std::string placeholder;
  std::string prefix;
  std::string suffix;
  std::string in;
  bool operator==(const AuthMethodKey&) const = default;
};

struct AuthFieldMetadata {
  std::string label;
  std::string description;
  std::string placeholder;
  bool operator==(const AuthFieldMetadata&) const = default;
};

struct AuthMethod {
  std::string name;
  AuthType type;
  std::string description;
  List<AuthMethodKey> keys;
  std::string tokenUrl;
  std::string clientId;
  List<std::string> scopes;
  List<VariableRef> variables;
  List<Link> links;
  AuthFieldMetadata user;
  AuthFieldMetadata password;
  AuthFieldMetadata token;
  bool showTLSOptions = false;
  bool operator==(const AuthMethod&) const = default;
};

struct Server {
  std::string name;
  std::string description;
  std::string url;  // may hold {variable id} placeholders
  List<VariableRef> variables;
  List<std::string> authMethods;
  bool operator==(const Server&) const = default;
};

struct ErrorHandler {
  std::string errorFormat;
  std::string errorSelector;
  // JSONata run on every 2xx JSON answer: a non-empty text (or list of
  // texts) it gives is an error the service reported inside a success.
  std::string bodyErrorSelector;
  bool operator==(const ErrorHandler&) const = default;
};

struct Service {
  ServiceType type;
  std::string name;
  std::string description;
  List<std::string> servers;
  List<std::string> healthChecks;
  List<std::string> queries;
  std::optional<ErrorHandler> errorHandler;
  bool operator==(const Service&) const = default;
};

struct FieldOverride {
  std::string name;
  std::string alias;
  std::string format;
  std::string timeFormat;
  bool operator==(const FieldOverride&) const = default;
};

// How far nested objects are turned into parent.child columns: JSON true
// (every level), false, or a number of levels (0: none).
struct FlattenOption {
  bool all = false;
  int64_t levels = 0;
  bool on() const { return all || levels > 0; }
  bool operator==(const FlattenOption&) const = default;
};

struct QueryParsingOption {
  ParsingOptionFormat format;
  std::string framer;
  std::string rootSelector;
  List<FieldOverride> fieldOverrides;
  List<std::string> columns;  // field names to put first, in this order
  FlattenOption flatten;
  // Answers that are not JSON: "json" (empty), "csv", "tsv", "ndjson",
  // "xml", or "auto" (by the answer's Content-Type).
  std::string responseType;
  std::optional<bool> header;  // CSV/TSV: the first row names the columns (default true)
  std::string delimiter;       // CSV/TSV: one character; empty: "," or a tab
  std::string comment;         // CSV/TSV: lines beginning with it are skipped
  bool skipInvalidLines = false;  // NDJSON: count bad lines instead of failing
  std::string xmlRowPath;      // XML: XPath of the row elements
  // Answer headers copied into the frames' metadata (custom.headers).
  List<std::string> responseHeaders;
  bool operator==(const QueryParsingOption&) const = default;
};

struct Pagination {
  PaginationStrategy strategy;
  int64_t maxPages = 0;
  std::string rel;
  std::string offsetParam;
  int64_t startOffset = 0;
  std::string sizeParam;
  int64_t pageSize = 0;
  std::string totalSelector;
  std::string countSelector;  // JSONata giving a page's item count
  // A response header holding the total item count ("offset", "page").
  std::string totalHeader;
  // "page": the URL query key of the page number and the first page's
  // number (1 when absent).
  std::string pageParam;
  std::optional<int64_t> startPage;
  // "cursor": JSONata giving the next page's cursor from an answer, and
  // where the cursor goes: the URL query key or JSON body member
  // cursorParam, by cursorIn ("query" or "body"; empty: "body" for a
  // request with a JSON body, else "query").
  std::string cursorSelector;
  std::string cursorParam;
  std::string cursorIn;
  bool operator==(const Pagination&) const = default;
};

struct FetchOptionsParam {
  FetchOptionsParamType type;
  json::Value value;  // null when absent
  std::string templateText;  // JSON "template"
  bool operator==(const FetchOptionsParam&) const = default;
};

struct FetchOptions {
  std::string query;
  Map<FetchOptionsParam> params;
  std::string valueField;
  std::string labelField;
  std::string descriptionField;
  bool operator==(const FetchOptions&) const = default;
};

struct QueryParamOption {
  json::Value value;
  std::string label;
  std::string description;
  bool operator==(const QueryParamOption&) const = default;
};

struct QueryParam {
  std::string name;
  std::string description;
  std::string placeholder;
  std::string key;
  ParamType type;
  ItemType itemType;
  std::string component;
  json::Value defaultValue;  // JSON "default"; null when absent
  std::string in;
  bool required = false;
  json::Value hidden;
  List<QueryParamOption> options;
  std::optional<FetchOptions> fetchOptions;
  // JSONata computing the value from the parameters prepared before it (in
  // dependency order), $variables, $from and $to; empty: none.
  std::string expression;
  // An "array" parameter in the URL query: one key=value pair per item
  // instead of the items joined with commas.
  bool explode = false;
  bool operator==(const QueryParam&) const = default;
};

// One request header of a query definition. JSON: the value as a string,
// or {"value": ..., "secret": true} for a header that carries a secret (not
// sent on after a redirect to another origin, masked in what is shown).
struct HeaderValue {
  std::string value;  // may hold ${variable}, {param} and time/user macros
  bool secret = false;
  bool operator==(const HeaderValue&) const = default;
};

// A query definition (not to be confused with an incoming query).
// How a live panel query of this definition is polled: every interval (a
// duration text, "10s"; at least 1s), sending either the rows newer than
// the last packet ("append", which needs a time field) or the whole frame
// ("replace").
struct LiveDef {
  std::string interval;
  std::string mode;  // "append" (when empty) or "replace"
  bool operator==(const LiveDef&) const = default;
};

struct Query {
  std::string name;
  std::string category;
  std::string description;
  std::string path;
  std::string method;
  std::string executor;
  std::string bodyComposer;
  List<QueryParam> params;
  std::optional<ShowIfDef> healthCheckIf;
  QueryParsingOption parsingOptions;
  std::optional<Pagination> pagination;
  List<Link> links;
  std::optional<ErrorHandler> errorHandler;
  Map<HeaderValue> headers;  // request headers by name
  std::optional<LiveDef> live;  // absent: the query is never live
  bool operator==(const Query&) const = default;
};

struct SpecDefinitions {
  Map<Variable> variables;
  Map<Service> services;
  Map<Server> servers;
  Map<AuthMethod> authMethods;
  Map<Query> queries;
  bool operator==(const SpecDefinitions&) const = default;
};

struct Spec {
  std::string name;
  std::string description;
  std::string version;
  std::string schemaVersion;
  List<std::string> services;
  SpecDefinitions defs;  // JSON "$defs"

  // Checks that every listed service, server, auth method and query id is
  // defined and that every query definition names a method it can send;
  // the first failure is returned, nil when the spec is sound.
  base::Error Validate() const;
  bool operator==(const Spec&) const = default;
};

// The method a definition's `method` sends, in upper case ("" is "GET");
// empty when it is none of kQueryMethods.
std::string CanonicalMethod(std::string_view method);
// Whether requests with this (canonical) method carry a JSON body.
bool MethodHasBody(std::string_view canonicalMethod);
// A header name is a token (letters, digits and !#$%&'*+-.^_`|~).
bool ValidHeaderName(std::string_view name);

// The page limit of a pagination: 10 when absent or not positive.
int64_t ResolvedMaxPages(const std::optional<Pagination>& p);
int64_t ResolvedMaxPages(const Pagination* p);

}  // namespace pluginspec
