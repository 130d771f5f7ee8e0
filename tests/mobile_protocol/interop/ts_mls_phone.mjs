// Plays the phone with an independent MLS implementation (ts-mls) for the endpoint's interop test.
// Usage: node ts_mls_phone.mjs <folder holding node_modules/ts-mls>
// Speaks one line per step on standard input and output, bytes in hex:
//   out "KEY_PACKAGE <mls message>"   in "WELCOME <mls message>"   out "JOINED"
//   in "OPEN <mls message>" -> out "PLAIN <bytes>";  in "SEAL <bytes>" -> out "SEALED <mls message>";
//   in "EXIT". Any failure prints "ERROR <text>" and exits with status 1.
import { createInterface } from "node:readline";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const root = process.argv[2];
const mls = await import(pathToFileURL(join(root, "node_modules/ts-mls/dist/src/index.js")).href);

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));
const say = (line) => process.stdout.write(line + "\n");
const fail = (error) => {
  say("ERROR " + String(error && error.stack ? error.stack : error).replace(/\n/g, " | "));
  process.exit(1);
};

try {
  const suite = mls.getCiphersuiteFromName("MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519");
  const cs = await mls.getCiphersuiteImpl(suite);
  const credential = { credentialType: "basic", identity: new TextEncoder().encode("phone:ts-mls") };
  const { publicPackage, privatePackage } = await mls.generateKeyPackage(
    credential, mls.defaultCapabilities(), mls.defaultLifetime, [], cs);
  say("KEY_PACKAGE " + hex(mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_key_package", keyPackage: publicPackage })));

  let state = null;
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [verb, arg = ""] = line.trim().split(" ");
    if (verb === "EXIT") break;
    if (verb === "WELCOME") {
      const decoded = mls.decodeMlsMessage(unhex(arg), 0);
      if (!decoded || decoded[0].wireformat !== "mls_welcome") throw new Error("not a welcome");
      state = await mls.joinGroup(decoded[0].welcome, publicPackage, privatePackage, mls.emptyPskIndex, cs);
      say("JOINED");
    } else if (verb === "OPEN") {
      const decoded = mls.decodeMlsMessage(unhex(arg), 0);
      if (!decoded || decoded[0].wireformat !== "mls_private_message") throw new Error("not a private message");
      const result = await mls.processPrivateMessage(state, decoded[0].privateMessage, mls.emptyPskIndex, cs);
      if (result.kind !== "applicationMessage") throw new Error("not an application message");
      state = result.newState;
      say("PLAIN " + hex(result.message));
    } else if (verb === "SEAL") {
      const result = await mls.createApplicationMessage(state, unhex(arg), cs);
      state = result.newState;
      say("SEALED " + hex(mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_private_message", privateMessage: result.privateMessage })));
    } else {
      throw new Error("unknown request " + verb);
    }
  }
  process.exit(0);
} catch (error) {
  fail(error);
}
