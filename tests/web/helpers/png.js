// Reads the PNG pictures that the browsers' screenshots give (8 bits per
// channel, RGB or RGBA, not interlaced) into RGBA pixels, so that tests can
// judge what a user sees from the picture itself.

const assert = require('node:assert/strict');
const zlib = require('node:zlib');

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// { width, height, data }: `data` holds four bytes (R, G, B, A) per pixel,
// row after row.
function decodePng(buffer) {
  assert.ok(buffer.subarray(0, 8).equals(SIGNATURE), 'not a PNG picture');
  let offset = 8;
  let header = null;
  const compressed = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = {
        width: body.readUInt32BE(0),
        height: body.readUInt32BE(4),
        depth: body[8],
        colour: body[9],
        interlace: body[12],
      };
    } else if (type === 'IDAT') {
      compressed.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  assert.ok(header, 'PNG without a header');
  assert.equal(header.depth, 8, 'only 8 bits per channel are read');
  assert.ok(header.colour === 2 || header.colour === 6, 'only RGB and RGBA pictures are read, not colour type ' + header.colour);
  assert.equal(header.interlace, 0, 'interlaced pictures are not read');

  const channels = header.colour === 6 ? 4 : 3;
  const stride = header.width * channels;
  const raw = zlib.inflateSync(Buffer.concat(compressed));
  assert.equal(raw.length, (stride + 1) * header.height, 'PNG data of the wrong length');

  const rows = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = y * (stride + 1) + 1;
    const dst = y * stride;
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? rows[dst + x - channels] : 0;
      const b = y > 0 ? rows[dst + x - stride] : 0;
      const c = x >= channels && y > 0 ? rows[dst + x - stride - channels] : 0;
      const v = raw[src + x];
      let out;
      switch (filter) {
        case 0: out = v; break;
        case 1: out = v + a; break;
        case 2: out = v + b; break;
        case 3: out = v + ((a + b) >> 1); break;
        case 4: out = v + paeth(a, b, c); break;
        default: assert.fail('unknown PNG row filter ' + filter);
      }
      rows[dst + x] = out & 0xff;
    }
  }

  if (channels === 4) return { width: header.width, height: header.height, data: rows };
  const data = Buffer.alloc(header.width * header.height * 4);
  for (let i = 0, j = 0; i < rows.length; i += 3, j += 4) {
    data[j] = rows[i];
    data[j + 1] = rows[i + 1];
    data[j + 2] = rows[i + 2];
    data[j + 3] = 255;
  }
  return { width: header.width, height: header.height, data };
}

module.exports = { decodePng };
