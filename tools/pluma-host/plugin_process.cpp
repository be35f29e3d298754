#include "plugin_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace plumahost {

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string bioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string base64Decode(const std::string& in) {
  std::string padded = in;
  while (padded.size() % 4) padded += '=';
  std::string out(padded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) throw std::runtime_error("bad base64 certificate");
  size_t pad = padded.size() - in.size();
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string derToPem(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) throw std::runtime_error("handshake certificate does not parse");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  std::string pem = bioString(b);
  BIO_free(b);
  X509_free(cert);
  return pem;
}

}  // namespace

ClientIdentity GenerateClientIdentity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            std::pair{NID_ext_key_usage, "clientAuth,serverAuth"},
                            std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  ClientIdentity id{bioString(cb), bioString(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

PluginProcess::PluginProcess(std::string executable, std::vector<std::string> args,
                             std::map<std::string, std::string> env, bool withCookie, bool inheritEnv) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> full;
  if (inheritEnv) {
    for (char** e = environ; *e; e++) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const char* k : {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (const char* v = getenv(k)) full[k] = v;
  if (withCookie) full["vantora_plugin_type"] = "datasource";
  for (auto& [k, v] : env) full[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(executable.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

PluginProcess::~PluginProcess() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void PluginProcess::drain(bool block, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int wait = 0;
    if (block) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long>(0, left.count()));
    }
    int n = poll(fds, 2, wait);
    if (n <= 0) return;
    bool any = false;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(r));
        any = true;
      }
    }
    if (!any || !block) return;
    return;
  }
}

std::optional<Handshake> PluginProcess::ReadHandshake(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (out_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    size_t before = out_.size() + err_.size();
    drain(true, std::min(left, std::chrono::milliseconds(100)));
    if (out_.size() + err_.size() == before) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        drain(false, std::chrono::milliseconds(0));
        if (out_.find('\n') == std::string::npos) return std::nullopt;
      }
    }
  }
  Handshake hs;
  hs.line = out_.substr(0, out_.find('\n'));
  hs.fields = split(hs.line, '|');
  if (hs.fields.size() >= 6) {
    hs.coreVersion = atoi(hs.fields[0].c_str());
    hs.appVersion = atoi(hs.fields[1].c_str());
    hs.network = hs.fields[2];
    hs.address = hs.fields[3];
    hs.protocol = hs.fields[4];
    hs.certBase64 = hs.fields[5];
  }
  return hs;
}

int PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    drain(true, std::chrono::milliseconds(20));
  }
  // Collect what is left in the pipes.
  for (int i = 0; i < 50; i++) {
    size_t before = out_.size() + err_.size();
    drain(true, std::chrono::milliseconds(10));
    if (out_.size() + err_.size() == before) break;
  }
  return status_;
}

std::string PluginProcess::Stdout() {
  drain(false, std::chrono::milliseconds(0));
  return out_;
}

std::string PluginProcess::Stderr() {
  drain(false, std::chrono::milliseconds(0));
  return err_;
}

void PluginProcess::Signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

std::shared_ptr<grpc::Channel> PluginProcess::Connect(const Handshake& hs, const ClientIdentity* identity) {
  std::string target = (hs.network == "unix" ? "unix:" : "") + hs.address;
  if (hs.certBase64.empty()) return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = derToPem(base64Decode(hs.certBase64));
  if (identity) {
    ssl.pem_cert_chain = identity->certPEM;
    ssl.pem_private_key = identity->keyPEM;
  }
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
}

std::string BuiltExecutable(const std::string& relativePath) {
  const char* dir = getenv("PLUMA_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relativePath;
}

std::string MakeTempDir() {
  std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/pluma-e2e-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace plumahost
