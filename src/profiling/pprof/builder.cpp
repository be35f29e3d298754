/*
 * Turns raw call stacks into a profile message, and compresses and expands gzip data. A sample
 * refers to locations by id, a location to its function and mapping by id, and texts are indexes
 * into a string table. The private helpers return the id of an entry made earlier or append a new
 * one, using maps that must stay in step with the message. Serialising only reads the message, so
 * samples can still be added afterwards.
 */
#include "profiling/pprof/builder.h"

#include <zlib.h>

#include <mutex>

#include "pprof/profile.pb.h"

namespace pprof {

namespace pb = perftools::profiles;

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType, int64_t period,
                               std::shared_ptr<Symbolizer> symbolizer)
    : profile_(std::make_unique<pb::Profile>()),
      symbolizer_(symbolizer ? std::move(symbolizer) : DefaultSymbolizer()) {
  // The profile format requires index 0 of the string table to be the empty string, so it goes in
  // before any other text.
  str("");
  for (const auto& t : sampleTypes) {
    auto* vt = profile_->add_sample_type();
    vt->set_type(str(t.type));
    vt->set_unit(str(t.unit));
  }
  profile_->mutable_period_type()->set_type(str(periodType.type));
  profile_->mutable_period_type()->set_unit(str(periodType.unit));
  profile_->set_period(period);
}

ProfileBuilder::~ProfileBuilder() = default;
ProfileBuilder::ProfileBuilder(ProfileBuilder&&) noexcept = default;
ProfileBuilder& ProfileBuilder::operator=(ProfileBuilder&&) noexcept = default;

int64_t ProfileBuilder::str(std::string_view s) {
  auto it = strings_.find(s);
  if (it != strings_.end()) return it->second;
  // Taken before the append, so it is the index the new string will get.
  int64_t id = profile_->string_table_size();
  profile_->add_string_table(std::string(s));
  strings_.emplace(std::string(s), id);
  return id;
}

uint64_t ProfileBuilder::mapping(const ObjectInfo* obj) {
  if (!obj) return 0;
  // The key is a pointer into the symbolizer's data; the builder's shared ownership of the
  // symbolizer keeps it valid.
  auto it = mappings_.find(obj);
  if (it != mappings_.end()) return it->second;
  auto* m = profile_->add_mapping();
  // Counted after the append, so the first mapping gets id 1 and 0 is left to mean that there is
  // none.
  uint64_t id = static_cast<uint64_t>(profile_->mapping_size());
  m->set_id(id);
  m->set_memory_start(obj->start);
  m->set_memory_limit(obj->limit);
  m->set_file_offset(obj->fileOffset);
  m->set_filename(str(obj->path));
  m->set_build_id(str(obj->buildId));
  m->set_has_functions(true);
  mappings_[obj] = id;
  return id;
}

uint64_t ProfileBuilder::location(uint64_t addr, bool exact) {
  // The flag is part of the key because one address may belong to different functions as a return
  // address and as an exact one.
  auto key = std::make_pair(addr, exact);
  auto it = locations_.find(key);
  if (it != locations_.end()) return it->second;
  // When a call is the last instruction of a function, its return address already lies past that
  // function. For 0x1000 the lookup uses 0xfff, while the location keeps 0x1000. Zero is left
  // alone, as the subtraction would wrap around.
  Symbol s = symbolizer_->Lookup(exact || addr == 0 ? addr : addr - 1);
  auto* loc = profile_->add_location();
  uint64_t id = static_cast<uint64_t>(profile_->location_size());
  loc->set_id(id);
  loc->set_address(addr);
  loc->set_mapping_id(mapping(s.object));
  // An address without a symbol still gets a location, just with no line, so the raw address is
  // kept.
  if (!s.name.empty()) {
    auto fit = functions_.find(s.systemName);
    uint64_t fid;
    if (fit != functions_.end()) {
      fid = fit->second;
    } else {
      auto* fn = profile_->add_function();
      fid = static_cast<uint64_t>(profile_->function_size());
      fn->set_id(fid);
      fn->set_name(str(s.name));
      fn->set_system_name(str(s.systemName));
      fn->set_filename(str(s.object ? s.object->path : ""));
      functions_[s.systemName] = fid;
    }
    loc->add_line()->set_function_id(fid);
  }
  locations_[key] = id;
  return id;
}

void ProfileBuilder::AddSample(const std::vector<uint64_t>& stack, const std::vector<int64_t>& values,
                               const std::vector<StringLabel>& labels, bool firstIsExact) {
  auto* s = profile_->add_sample();
  for (size_t i = 0; i < stack.size(); ++i) s->add_location_id(location(stack[i], firstIsExact && i == 0));
  // Values are matched to sample types by position, so callers must pass one for each type, in the
  // order given to the constructor.
  for (int64_t v : values) s->add_value(v);
  for (const auto& l : labels) {
    auto* pl = s->add_label();
    pl->set_key(str(l.key));
    pl->set_str(str(l.value));
  }
}

void ProfileBuilder::SetTime(int64_t timeNanos, int64_t durationNanos) {
  profile_->set_time_nanos(timeNanos);
  profile_->set_duration_nanos(durationNanos);
}

void ProfileBuilder::AddComment(std::string_view comment) { profile_->add_comment(str(comment)); }

void ProfileBuilder::SetDefaultSampleType(std::string_view type) { profile_->set_default_sample_type(str(type)); }

std::string ProfileBuilder::Serialize() const { return profile_->SerializeAsString(); }

std::string ProfileBuilder::Gzipped() const { return Gzip(Serialize(), Z_BEST_SPEED); }

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // deflateBound gives an upper limit for the compressed size, which lets the single Z_FINISH call
  // below complete.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Any other code means the stream is incomplete, so an empty string is returned instead of
  // partial data.
  return rc == Z_STREAM_END ? out : std::string();
}

base::Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return base::Error::New("gunzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  // Runs until the stream ends, or until the input is used up and the last buffer was not filled;
  // a full buffer may mean that more output is pending.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty input ends here as well, as inflate reports Z_BUF_ERROR when it can make no progress.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return base::Error::New("gunzip: corrupt data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Error::New("gunzip: truncated data");
  return out;
}

std::shared_ptr<Symbolizer> DefaultSymbolizer() {
  // The lock makes concurrent first calls share one symbolizer, which knows the objects loaded at
  // the time of the first call.
  static std::mutex mu;
  static std::shared_ptr<Symbolizer> s;
  std::lock_guard<std::mutex> g(mu);
  if (!s) s = std::make_shared<Symbolizer>();
  return s;
}

}  // namespace pprof
