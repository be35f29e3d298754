"""Pushes small images into a container registry over its HTTP API, as a
client pushing images would: one config blob, then a manifest per tag.

Usage: registry_seed.py BASE_URL REPOSITORY:TAG [REPOSITORY:TAG ...]
"""
import hashlib
import json
import sys
import urllib.parse
import urllib.request

CONFIG = json.dumps({"architecture": "amd64", "os": "linux",
                     "rootfs": {"type": "layers", "diff_ids": []}}).encode()
DIGEST = "sha256:" + hashlib.sha256(CONFIG).hexdigest()


def request(method, url, body=None, content_type=None):
    req = urllib.request.Request(url, data=body, method=method)
    if content_type:
        req.add_header("Content-Type", content_type)
    with urllib.request.urlopen(req, timeout=10) as resp:
        return resp


def push(base, repository, tag):
    started = request("POST", "%s/v2/%s/blobs/uploads/" % (base, repository))
    location = urllib.parse.urljoin(base, started.headers["Location"])
    sep = "&" if "?" in location else "?"
    request("PUT", location + sep + "digest=" + DIGEST, CONFIG, "application/octet-stream")
    manifest = json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": DIGEST, "size": len(CONFIG)},
        "layers": [],
    }).encode()
    request("PUT", "%s/v2/%s/manifests/%s" % (base, repository, tag), manifest,
            "application/vnd.oci.image.manifest.v1+json")


def main():
    base = sys.argv[1]
    for ref in sys.argv[2:]:
        repository, tag = ref.rsplit(":", 1)
        push(base, repository, tag)


if __name__ == "__main__":
    main()
