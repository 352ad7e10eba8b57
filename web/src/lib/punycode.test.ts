// Punycode hosts back to Unicode, checked against Node's own IDNA decoder, and what is not valid punycode.
import { domainToUnicode } from "node:url";
import { describe, expect, it } from "vitest";
import { decodePunycode, hostToUnicode } from "./punycode";

describe("hosts in their Unicode form", () => {
  it.each([
    "сбербанк.рф",
    "online.почтабанк.рф",
    "пример.испытание",
    "bücher.example",
    "mañana.com",
    "例え.テスト",
    "ドメイン名例.jp",
    "a-b.рф",
    "xn--ls8h.la",
  ])("%s decodes as the URL standard's decoder does", (unicode) => {
    const ascii = new URL(`https://${unicode}/`).hostname;
    expect(hostToUnicode(ascii)).toBe(domainToUnicode(ascii));
  });

  it.each([
    ["a plain host stays", "example.com", "example.com"],
    ["a label that is not valid punycode stays as written", "xn--zz!.ru", "xn--zz!.ru"],
    ["an upper-case prefix decodes too", "XN--80ABAP1ARSF.XN--P1AI", "сбербанк.рф"],
  ])("%s", (_name, host, unicode) => {
    expect(hostToUnicode(host)).toBe(unicode);
  });

  it.each(["-abc", "99999999999", "ü-abc", "ab$", "zz"])("«%s» is not valid punycode", (text) => {
    expect(decodePunycode(text)).toBeNull();
  });
});
