'use strict';
// The size and orientation of an image from the first bytes of its file, without decoding
// it: enough to tell whether a photo may go as it is. Knows JPEG (SOF, EXIF orientation),
// PNG, GIF, WebP and HEIC/AVIF (the primary item's ispe and irot). Returns
// { width, height, orientation } with the stored size and the EXIF orientation (1-8), or null
// when the bytes are not understood, which leaves the decision to a real decode.
(function (root) {
  function u16be(b, i) { return (b[i] << 8) | b[i + 1]; }
  function u32be(b, i) { return ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]); }
  function u16le(b, i) { return b[i] | (b[i + 1] << 8); }
  function u24le(b, i) { return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16); }
  function ascii(b, i, n) { return String.fromCharCode.apply(null, b.subarray(i, i + n)); }
  function sized(width, height, orientation) {
    return width > 0 && height > 0 ? { width: width, height: height, orientation: orientation || 1 } : null;
  }

  // Tag 0x0112 of IFD0 in the TIFF structure at b[start..end).
  function exifOrientation(b, start, end) {
    if (end - start < 8) return 1;
    var order = ascii(b, start, 2);
    if (order !== 'II' && order !== 'MM') return 1;
    var le = order === 'II';
    function r16(i) { return le ? u16le(b, i) : u16be(b, i); }
    function r32(i) { return le ? (u16le(b, i) + u16le(b, i + 2) * 65536) : u32be(b, i); }
    var ifd = start + r32(start + 4);
    if (ifd + 2 > end) return 1;
    var count = r16(ifd);
    for (var k = 0; k < count; k++) {
      var entry = ifd + 2 + 12 * k;
      if (entry + 12 > end) break;
      if (r16(entry) === 0x0112) {
        var value = r16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
      }
    }
    return 1;
  }

  function jpeg(b) {
    var orientation = 1;
    var i = 2;
    while (i + 4 <= b.length) {
      if (b[i] !== 0xff) return null;
      var marker = b[i + 1];
      if (marker === 0xff) { i++; continue; } // fill byte
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { i += 2; continue; }
      if (marker === 0xd9 || marker === 0xda) return null; // no frame header before the data
      var length = u16be(b, i + 2);
      if (length < 2) return null;
      var body = i + 4;
      if (marker === 0xe1 && body + 6 <= b.length && ascii(b, body, 6) === 'Exif\0\0') {
        orientation = exifOrientation(b, body + 6, Math.min(b.length, i + 2 + length));
      }
      var frame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (frame) {
        if (body + 5 > b.length) return null;
        return sized(u16be(b, body + 3), u16be(b, body + 1), orientation);
      }
      i += 2 + length;
    }
    return null;
  }

  function png(b) {
    if (b.length < 24 || ascii(b, 12, 4) !== 'IHDR') return null;
    return sized(u32be(b, 16), u32be(b, 20), 1);
  }

  function gif(b) {
    return b.length < 10 ? null : sized(u16le(b, 6), u16le(b, 8), 1);
  }

  function webp(b) {
    if (b.length < 30) return null;
    var chunk = ascii(b, 12, 4);
    if (chunk === 'VP8 ') {
      if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
      return sized(u16le(b, 26) & 0x3fff, u16le(b, 28) & 0x3fff, 1);
    }
    if (chunk === 'VP8L') {
      if (b[20] !== 0x2f) return null;
      var bits = u16le(b, 21) + u16le(b, 23) * 65536;
      return sized((bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1, 1);
    }
    if (chunk === 'VP8X') return sized(u24le(b, 24) + 1, u24le(b, 27) + 1, 1);
    return null;
  }

  // ISO BMFF boxes in b[start..end): calls visit(type, bodyStart, boxEnd) for each.
  function boxes(b, start, end, visit) {
    var i = start;
    while (i + 8 <= end) {
      var size = u32be(b, i);
      var type = ascii(b, i + 4, 4);
      var header = 8;
      if (size === 1) {
        if (i + 16 > end) return;
        size = u32be(b, i + 8) * 4294967296 + u32be(b, i + 12);
        header = 16;
      } else if (size === 0) {
        size = end - i;
      }
      if (size < header) return;
      visit(type, i + header, Math.min(end, i + size));
      i += size;
    }
  }

  function heif(b) {
    var primary = null;
    var properties = [];
    var associations = {};
    boxes(b, 0, b.length, function (type, start, end) {
      if (type !== 'meta') return;
      boxes(b, start + 4, end, function (type, start, end) {
        if (type === 'pitm' && start + 4 <= end) {
          primary = b[start] === 0 ? u16be(b, start + 4) : u32be(b, start + 4);
        } else if (type === 'iprp') {
          boxes(b, start, end, function (type, start, end) {
            if (type === 'ipco') {
              boxes(b, start, end, function (type, start, end) {
                properties.push({ type: type, start: start, end: end });
              });
            } else if (type === 'ipma' && start + 8 <= end) {
              var version = b[start];
              var wide = b[start + 3] & 1;
              var count = u32be(b, start + 4);
              var i = start + 8;
              for (var n = 0; n < count && i < end; n++) {
                var item = version < 1 ? u16be(b, i) : u32be(b, i);
                i += version < 1 ? 2 : 4;
                var list = associations[item] = [];
                var k = b[i++];
                for (var a = 0; a < k && i < end; a++) {
                  list.push(wide ? u16be(b, i) & 0x7fff : b[i] & 0x7f);
                  i += wide ? 2 : 1;
                }
              }
            }
          });
        }
      });
    });
    if (primary === null || !associations[primary]) return null;
    var width = 0, height = 0, orientation = 1;
    associations[primary].forEach(function (index) {
      var p = properties[index - 1];
      if (!p) return;
      if (p.type === 'ispe' && p.start + 12 <= p.end) {
        width = u32be(b, p.start + 4);
        height = u32be(b, p.start + 8);
      } else if (p.type === 'irot' && p.start < p.end) {
        // Anticlockwise quarter turns, as EXIF orientations.
        orientation = [1, 8, 3, 6][b[p.start] & 3];
      }
    });
    return sized(width, height, orientation);
  }

  function imageHeader(bytes) {
    var b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return jpeg(b);
    if (b.length >= 8 && ascii(b, 0, 8) === '\x89PNG\r\n\x1a\n') return png(b);
    if (b.length >= 6 && (ascii(b, 0, 6) === 'GIF87a' || ascii(b, 0, 6) === 'GIF89a')) return gif(b);
    if (b.length >= 12 && ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') return webp(b);
    if (b.length >= 12 && ascii(b, 4, 4) === 'ftyp') return heif(b);
    return null;
  }

  // The size as shown: orientations 5 to 8 turn the image a quarter.
  imageHeader.upright = function (info) {
    return info.orientation >= 5 ? { width: info.height, height: info.width } : { width: info.width, height: info.height };
  };

  if (typeof module === 'object' && module.exports) module.exports = imageHeader;
  else root.imageHeader = imageHeader;
})(this);
