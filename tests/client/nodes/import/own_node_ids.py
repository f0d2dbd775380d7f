#!/usr/bin/env python3
"""Writes own_node_ids.json: the node id each import input must get, computed here from the
variant each input describes, written out by hand from the link and file formats, so the ids
the client computes are checked against a second, separate implementation.

An id is "own:" and the first 20 hex digits of the SHA-256 of the compact JSON of the variant's
identity map (39 keys in a fixed order, the id itself empty). Run it again after changing a
case: python3 own_node_ids.py > own_node_ids.json
"""
import base64
import hashlib
import json
import sys

KEYS = [
    ("id", ""), ("type", ""), ("server", ""), ("port", 0), ("uuid", ""), ("username", ""),
    ("password", ""), ("alterId", 0), ("cipher", "auto"), ("udp", True), ("tls", True),
    ("security", ""), ("flow", ""), ("serverName", ""), ("network", "tcp"), ("alpn", []),
    ("certificateSHA256", ""), ("realityPublicKey", ""), ("realityShortId", ""),
    ("clientFingerprint", "chrome"), ("realitySpiderX", "/"), ("path", ""), ("host", ""),
    ("serviceName", ""), ("skipCertVerify", False), ("plugin", ""), ("pluginOpts", {}),
    ("protocol", ""), ("protocolParam", ""), ("obfs", ""), ("obfsParam", ""), ("privateKey", ""),
    ("publicKey", ""), ("preSharedKey", ""), ("addresses", []), ("dns", []), ("mtu", 0),
    ("reserved", []), ("sceneEligible", True),
]


def identity(fields):
    unknown = set(fields) - {key for key, _ in KEYS}
    assert not unknown, unknown
    ordered = {key: fields.get(key, default) for key, default in KEYS}
    return json.dumps(ordered, ensure_ascii=False, separators=(",", ":"))


def node_id(fields):
    return "own:" + hashlib.sha256(identity(fields).encode("utf-8")).hexdigest()[:20]


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
REALITY = "vROGJ60CzZAON6bRHrH5rgY97zbw4iVriD8-l6urO4E"
WG_PRIVATE = "Ypc4piFkUa3BjCjw52fhbL47Kl3JOq34jn3LZmPsOKY="
WG_PUBLIC = "3Xy64dZJwK5p9JRPXwTu1gc2aOHLVYRo/KWfBx5FpRA="
VMESS = {"v": "2", "ps": "ignored", "add": "vm.example.net", "port": "8443", "id": UUID,
         "aid": "0", "scy": "auto", "net": "ws", "type": "none", "host": "cdn.example.net",
         "path": "/ray", "tls": "tls", "sni": "vm.example.net"}

CASES = [
    {
        "label": "trojan with sni and an emoji name",
        "input": "trojan://s3cr%2Bt@tr.example.com:8443?sni=edge.example.com&alpn=h2,http/1.1"
                 "#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo",
        "name": "Own \u00b7 \U0001F1EF\U0001F1F5 Tokyo",
        "variant": {"type": "trojan", "server": "tr.example.com", "port": 8443,
                    "password": "s3cr+t", "security": "tls", "serverName": "edge.example.com",
                    "alpn": ["h2", "http/1.1"], "sceneEligible": False},
    },
    {
        "label": "trojan without port or sni",
        "input": "trojan://pw@tr2.example.com",
        "name": "Own \u00b7 TROJAN tr2.example.com",
        "variant": {"type": "trojan", "server": "tr2.example.com", "port": 443, "password": "pw",
                    "security": "tls", "serverName": "tr2.example.com", "sceneEligible": False},
    },
    {
        "label": "vless reality",
        "input": "vless://" + UUID + "@203.0.113.10:443?security=reality&pbk=" + REALITY
                 + "&sid=6ba85179e30d4fc2&fp=firefox&flow=xtls-rprx-vision&SNI=www.example.org"
                 + "&type=tcp#Reality%20node",
        "name": "Own \u00b7 Reality node",
        "variant": {"type": "vless", "server": "203.0.113.10", "port": 443, "uuid": UUID,
                    "security": "reality", "flow": "xtls-rprx-vision",
                    "serverName": "www.example.org", "realityPublicKey": REALITY,
                    "realityShortId": "6ba85179e30d4fc2", "clientFingerprint": "firefox"},
    },
    {
        "label": "vless over websocket with tls at an IPv6 endpoint",
        "input": "vless://" + UUID + "@[2001:db8::7]:8443?security=tls&type=ws&path=%2Fws"
                 "&host=cdn.example.org&sni=cdn.example.org#v6",
        "name": "Own \u00b7 v6",
        "variant": {"type": "vless", "server": "2001:db8::7", "port": 8443, "uuid": UUID,
                    "security": "tls", "serverName": "cdn.example.org", "network": "ws",
                    "path": "/ws", "host": "cdn.example.org", "sceneEligible": False},
    },
    {
        "label": "vmess over websocket",
        "input": "vmess://" + b64(json.dumps(VMESS)),
        "name": "Own \u00b7 ignored",
        "variant": {"type": "vmess", "server": "vm.example.net", "port": 8443, "uuid": UUID,
                    "cipher": "auto", "network": "ws", "security": "tls",
                    "serverName": "vm.example.net", "path": "/ray", "host": "cdn.example.net",
                    "sceneEligible": False},
    },
    {
        "label": "ss SIP002 with standard Base64 holding + and /",
        "input": "ss://" + b64("chacha20-ietf-poly1305:pa?s~w>rd?") + "@198.51.100.4:8388"
                 + "#SS%20%25%20one",
        "name": "Own \u00b7 SS % one",
        "variant": {"type": "ss", "server": "198.51.100.4", "port": 8388,
                    "cipher": "chacha20-ietf-poly1305", "password": "pa?s~w>rd?",
                    "tls": False, "sceneEligible": False},
    },
    {
        "label": "ss SIP002 with an obfs plugin",
        "input": "ss://" + b64("aes-256-gcm:secret") + "@ss.example.com:8388/"
                 "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.example.com#obfs",
        "name": "Own \u00b7 obfs",
        "variant": {"type": "ss", "server": "ss.example.com", "port": 8388,
                    "cipher": "aes-256-gcm", "password": "secret", "plugin": "obfs-local",
                    "pluginOpts": {"obfs": "http", "obfs-host": "www.example.com"},
                    "tls": False, "sceneEligible": False},
    },
    {
        "label": "ss in the older all-Base64 form",
        "input": "ss://" + b64("aes-128-gcm:old-pass@ss-old.example.com:8389") + "#old",
        "name": "Own \u00b7 old",
        "variant": {"type": "ss", "server": "ss-old.example.com", "port": 8389,
                    "cipher": "aes-128-gcm", "password": "old-pass", "tls": False,
                    "sceneEligible": False},
    },
    {
        "label": "ssr",
        "input": "ssr://" + base64.urlsafe_b64encode(
            ("ssr.example.com:9000:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:"
             + base64.urlsafe_b64encode(b"ssr-pass").decode().rstrip("=")
             + "/?obfsparam=" + base64.urlsafe_b64encode(b"cdn.example.com").decode().rstrip("=")
             + "&protoparam=" + base64.urlsafe_b64encode(b"12:abc").decode().rstrip("=")
             + "&remarks=" + base64.urlsafe_b64encode(b"x").decode().rstrip("=")
             ).encode()).decode().rstrip("="),
        "name": "Own \u00b7 x",
        "variant": {"type": "ssr", "server": "ssr.example.com", "port": 9000,
                    "protocol": "auth_aes128_md5", "cipher": "aes-256-cfb",
                    "obfs": "tls1.2_ticket_auth", "password": "ssr-pass",
                    "protocolParam": "12:abc", "obfsParam": "cdn.example.com", "tls": False,
                    "sceneEligible": False},
    },
    {
        "label": "hysteria2 written hy2",
        "input": "hy2://letmein@hy.example.com:8443?sni=hy.example.com&insecure=1"
                 "&alpn=h3#%E6%9D%B1%E4%BA%AC",
        "name": "Own \u00b7 \u6771\u4eac",
        "variant": {"type": "hysteria2", "server": "hy.example.com", "port": 8443,
                    "password": "letmein", "security": "tls", "serverName": "hy.example.com",
                    "alpn": ["h3"], "skipCertVerify": True, "sceneEligible": False},
    },
    {
        "label": "wireguard written wg",
        "input": "wg://" + WG_PRIVATE.replace("/", "%2F").replace("+", "%2B").replace("=", "%3D")
                 + "@198.51.100.20:51821?publickey=" + WG_PUBLIC.replace("/", "%2F")
                 + "&address=10.8.0.2%2F32,fd00::2%2F128&dns=1.1.1.1&mtu=1420&reserved=1,2,3#wg",
        "name": "Own \u00b7 wg",
        "variant": {"type": "wireguard", "server": "198.51.100.20", "port": 51821,
                    "privateKey": WG_PRIVATE, "publicKey": WG_PUBLIC,
                    "addresses": ["10.8.0.2", "fd00::2"], "dns": ["1.1.1.1"], "mtu": 1420,
                    "reserved": [1, 2, 3], "tls": False, "sceneEligible": False},
    },
    {
        "label": "WireGuard INI file with Windows line ends and a BOM",
        "input": "\ufeff[Interface]\r\nPrivateKey = " + WG_PRIVATE + "\r\n"
                 "Address = 10.9.0.2/32, fd00:9::2/128\r\nDNS = 9.9.9.9\r\n\r\n[Peer]\r\n"
                 "PublicKey = " + WG_PUBLIC + "\r\nEndpoint = [2001:db8::20]:51820\r\n"
                 "AllowedIPs = 0.0.0.0/0\r\n",
        "name": "Own \u00b7 WireGuard 1",
        "variant": {"type": "wireguard", "server": "2001:db8::20", "port": 51820,
                    "privateKey": WG_PRIVATE, "publicKey": WG_PUBLIC,
                    "addresses": ["10.9.0.2", "fd00:9::2"], "dns": ["9.9.9.9"], "tls": False,
                    "sceneEligible": False},
    },
]


def main():
    out = []
    for case in CASES:
        out.append({"label": case["label"], "input": case["input"], "name": case["name"],
                    "identity": identity(case["variant"]), "id": node_id(case["variant"])})
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
