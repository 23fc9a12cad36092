// Builds cmd/zizerovu/assets/direct-routes.json: one country's address ranges
// from the @ip-location-db/geo-whois-asn-country data set (inclusive start/end
// rows), turned into CIDR prefixes and put into the final form the program's
// prefix list computation gives back unchanged: masked, sorted (IPv4 first, by
// address, shortest first), covered prefixes dropped and sibling halves merged,
// never shorter than /8.
//
//   npm ci && node generate.mjs [--country IR] [--version 3] [--built-at RFC3339] [--out FILE]
//
// With equal data and arguments the output is byte-identical. builtAt defaults to
// the data set's own build stamp (its package version ends in YYYYMMDDHH).
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const DATA = "@ip-location-db/geo-whois-asn-country";

// Limits of a valid set; past them the smallest ranges are left out rather than
// widened, since a wider prefix would send other countries' traffic outside the
// tunnel.
const MAX = { 4: 4000, 6: 1000 };
const MIN_BITS = 8;

function args() {
    const a = {
        country: "IR",
        version: 3,
        builtAt: "",
        out: resolve(here, "../../cmd/zizerovu/assets/direct-routes.json"),
    };
    const argv = process.argv.slice(2);
    for (let i = 0; i < argv.length; i += 2) {
        const [k, v] = [argv[i], argv[i + 1]];
        if (v === undefined) throw new Error(`missing value for ${k}`);
        if (k === "--country") a.country = v;
        else if (k === "--version") a.version = Number.parseInt(v, 10);
        else if (k === "--built-at") a.builtAt = v;
        else if (k === "--out") a.out = resolve(v);
        else throw new Error(`unknown argument ${k}`);
    }
    if (!/^[A-Z]{2}$/.test(a.country)) throw new Error("country must be two capital letters");
    if (!(a.version > 0)) throw new Error("version must be above 0");
    return a;
}

// --- addresses as BigInt ---------------------------------------------------

function parse4(s) {
    const parts = s.split(".");
    if (parts.length !== 4) throw new Error(`bad IPv4 address ${s}`);
    let v = 0n;
    for (const p of parts) {
        const n = Number.parseInt(p, 10);
        if (!/^\d{1,3}$/.test(p) || n > 255) throw new Error(`bad IPv4 address ${s}`);
        v = (v << 8n) | BigInt(n);
    }
    return v;
}

function parse6(s) {
    let head = s, tail = "";
    const dbl = s.indexOf("::");
    if (dbl >= 0) {
        head = s.slice(0, dbl);
        tail = s.slice(dbl + 2);
    }
    const groups = (t) => (t === "" ? [] : t.split(":"));
    const h = groups(head), t = groups(tail);
    const missing = 8 - h.length - t.length;
    if ((dbl < 0 && missing !== 0) || missing < 0) throw new Error(`bad IPv6 address ${s}`);
    const all = [...h, ...Array(dbl >= 0 ? missing : 0).fill("0"), ...t];
    let v = 0n;
    for (const g of all) {
        if (!/^[0-9a-fA-F]{1,4}$/.test(g)) throw new Error(`bad IPv6 address ${s}`);
        v = (v << 16n) | BigInt(Number.parseInt(g, 16));
    }
    return v;
}

function format4(v) {
    return [24n, 16n, 8n, 0n].map((s) => String((v >> s) & 255n)).join(".");
}

// RFC 5952: lower case, no leading zeros, the longest run (first on a tie) of
// two or more zero groups as "::".
function format6(v) {
    const g = [];
    for (let i = 7; i >= 0; i--) g.push(Number((v >> BigInt(i * 16)) & 0xffffn));
    let best = -1, bestLen = 0;
    for (let i = 0; i < 8; ) {
        if (g[i] !== 0) {
            i++;
            continue;
        }
        let j = i;
        while (j < 8 && g[j] === 0) j++;
        if (j - i > bestLen && j - i >= 2) {
            best = i;
            bestLen = j - i;
        }
        i = j;
    }
    const hex = (a) => a.map((x) => x.toString(16)).join(":");
    if (best < 0) return hex(g);
    return `${hex(g.slice(0, best))}::${hex(g.slice(best + bestLen))}`;
}

// --- prefixes ----------------------------------------------------------------

const width = (fam) => (fam === 4 ? 32 : 128);
const size = (fam, bits) => 1n << BigInt(width(fam) - bits);

// The fewest prefixes covering start..end inclusive.
function rangeToPrefixes(fam, start, end) {
    const out = [];
    const w = width(fam);
    while (start <= end) {
        let bits = w;
        while (bits > 0) {
            const s = size(fam, bits - 1);
            if (start % s !== 0n || start + s - 1n > end) break;
            bits--;
        }
        out.push({ fam, addr: start, bits });
        start += size(fam, bits);
    }
    return out;
}

const contains = (p, addr) => addr >= p.addr && addr < p.addr + size(p.fam, p.bits);

// The same walk the program makes: drop what the last kept prefix covers, then
// fold sibling halves into their parent while both are /9 or longer.
function finalForm(list) {
    const sorted = list
        .filter((p) => p.bits >= MIN_BITS)
        .sort((a, b) => a.fam - b.fam || (a.addr < b.addr ? -1 : a.addr > b.addr ? 1 : a.bits - b.bits));
    const out = [];
    for (const p of sorted) {
        const last = out[out.length - 1];
        if (last && last.fam === p.fam && contains(last, p.addr)) continue;
        out.push(p);
        for (;;) {
            const n = out.length;
            if (n < 2) break;
            const x = out[n - 2], y = out[n - 1];
            if (x.fam !== y.fam || x.bits !== y.bits || x.bits < MIN_BITS + 1) break;
            const parentSize = size(x.fam, x.bits - 1);
            if (x.addr % parentSize !== 0n || y.addr !== x.addr + size(x.fam, x.bits)) break;
            out.splice(n - 2, 2, { fam: x.fam, addr: x.addr, bits: x.bits - 1 });
        }
    }
    return out;
}

// Leaves out the smallest ranges (longest prefixes, last addresses first) until
// at most max remain.
function capped(list, max) {
    if (list.length <= max) return { kept: list, dropped: 0 };
    const order = list.map((p, i) => i).sort((a, b) => list[b].bits - list[a].bits || b - a);
    const drop = new Set(order.slice(0, list.length - max));
    return { kept: list.filter((_, i) => !drop.has(i)), dropped: drop.size };
}

const text = (p) => `${p.fam === 4 ? format4(p.addr) : format6(p.addr)}/${p.bits}`;

// --- main --------------------------------------------------------------------

function main() {
    const a = args();
    const pkgDir = dirname(require.resolve(`${DATA}/package.json`));
    const pkg = JSON.parse(readFileSync(join(pkgDir, "package.json"), "utf8"));
    let builtAt = a.builtAt;
    if (!builtAt) {
        const m = /(\d{4})(\d{2})(\d{2})(\d{2})$/.exec(pkg.version);
        if (!m) throw new Error(`cannot read a build stamp from version ${pkg.version}`);
        builtAt = `${m[1]}-${m[2]}-${m[3]}T${m[4]}:00:00Z`;
    }
    if (Number.isNaN(Date.parse(builtAt))) throw new Error(`bad --built-at ${builtAt}`);

    const families = {};
    for (const fam of [4, 6]) {
        const file = join(pkgDir, `geo-whois-asn-country-ipv${fam}.csv`);
        const parseAddr = fam === 4 ? parse4 : parse6;
        const prefixes = [];
        for (const line of readFileSync(file, "utf8").split("\n")) {
            if (!line.trim()) continue;
            const [start, end, cc] = line.trim().split(",");
            if (cc !== a.country) continue;
            prefixes.push(...rangeToPrefixes(fam, parseAddr(start), parseAddr(end)));
        }
        const merged = finalForm(prefixes);
        const { kept, dropped } = capped(merged, MAX[fam]);
        // Dropping entries never makes new siblings, so the set stays in final form.
        families[fam] = finalForm(kept);
        if (families[fam].length !== kept.length) throw new Error("capped set is not in final form");
        const lens = families[fam].map((p) => p.bits);
        console.error(
            `IPv${fam}: ${prefixes.length} prefixes from the ranges, ${merged.length} after merging, ` +
                `${dropped} smallest left out, ${kept.length} kept (lengths ${Math.min(...lens)} to ${Math.max(...lens)})`,
        );
    }

    const list = (ps) => (ps.length ? `[\n${ps.map((p) => `    "${text(p)}"`).join(",\n")}\n  ]` : "[]");
    const json =
        `{\n  "version": ${a.version},\n  "countryCode": "${a.country}",\n  "builtAt": "${builtAt}",\n` +
        `  "ipv4": ${list(families[4])},\n  "ipv6": ${list(families[6])}\n}\n`;
    JSON.parse(json);
    const tmp = `${a.out}.tmp`;
    writeFileSync(tmp, json);
    renameSync(tmp, a.out);
    console.error(`wrote ${a.out} from ${DATA}@${pkg.version}`);
}

main();
