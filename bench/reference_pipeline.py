#!/usr/bin/python3
"""The same book rewrite as `kiv-book prepare`, written the way a user would
script it with the common Python stack: Pillow for the pictures, BeautifulSoup
(on lxml) for the documents, lxml for the navigation document and EbookLib to
read and write the EPUB. bench_prepare times it against our preparation
(`bench_prepare --reference bench/reference_pipeline.py`).

It does the same work as the preparation, one thing after the other on one
core: every PNG and JPEG becomes an 8-bit greyscale BMP and a 1-bit
Floyd-Steinberg BMP of at most 256x256 (a JPEG decoded at a reduced scale
where that still gives at least the fitted size, as the preparation does);
every document is parsed as HTML, its SVG picture wrappers become `img`,
converted pictures become a `picture` offering both BMPs, elements of class
"hidden" go and the seven ligatures are spelled out; style sheets, scripts,
fonts other than .ibmf and the old navigation go; a new navigation document is
made from the table of contents; the cover is marked; the EPUB and the JSON
book record are written.

Needs Pillow, lxml, BeautifulSoup and EbookLib; on Debian 12:
    apt-get install python3-pil python3-lxml python3-bs4 python3-ebooklib
Usage: /usr/bin/python3 reference_pipeline.py <in.epub> <out.epub> <out.json>
"""
import datetime
import hashlib
import io
import json
import os
import posixpath
import sys
import uuid
import warnings

from bs4 import BeautifulSoup, XMLParsedAsHTMLWarning
from ebooklib import epub
from lxml import etree
from PIL import Image

MAX_SIZE = (256, 256)
# The documents are XHTML, parsed leniently as HTML on purpose.
warnings.filterwarnings("ignore", category=XMLParsedAsHTMLWarning)
LIGATURES = [("\ufb01", "fi"), ("\ufb02", "fl"), ("\u0133", "ij"), ("\u0153", "oe"),
             ("\ufb00", "ff"), ("\ufb03", "ffi"), ("\ufb04", "ffl")]
XHTML_NS = "http://www.w3.org/1999/xhtml"
EPUB_NS = "http://www.idpf.org/2007/ops"
XML_NS = "http://www.w3.org/XML/1998/namespace"
X = "{%s}" % XHTML_NS


# ---- pictures ---------------------------------------------------------------

def fitted_size(width, height):
    ratio = width / height
    if width > height:
        w = max(1, min(MAX_SIZE[0], width))
        return w, max(1, int(w / ratio))
    h = max(1, min(MAX_SIZE[1], height))
    return max(1, int(h * ratio)), h


def bmp_bytes(image):
    out = io.BytesIO()
    image.save(out, format="BMP")
    return out.getvalue()


def convert_picture(data):
    image = Image.open(io.BytesIO(data))
    size = fitted_size(*image.size)
    # Let the JPEG decoder scale down (1/2, 1/4, 1/8) while the result stays
    # at least the fitted size; PNGs are always decoded whole.
    image.draft("RGB", size)
    if image.mode in ("RGBA", "LA", "PA") or "transparency" in image.info:
        rgba = image.convert("RGBA")
        image = Image.alpha_composite(Image.new("RGBA", rgba.size, (255, 255, 255, 255)), rgba)
    image = image.convert("RGB").resize(size, Image.BICUBIC)
    grey = image.convert("L")  # ITU-R 601-2 luma
    dithered = grey.convert("1")  # Floyd-Steinberg by default
    return bmp_bytes(grey), bmp_bytes(dithered), size


def convert_pictures(book):
    """The new BMP items (greyscale before dithered, in picture order) and the
    map from each converted picture's file name to its BMP names and size."""
    new_items, renames = [], {}
    pictures = [item for item in book.get_items()
                if isinstance(item, (epub.EpubImage, epub.EpubCover))
                and item.media_type in ("image/png", "image/jpeg")]
    taken = {item.file_name.lower() for item in book.get_items() if item not in pictures}
    for item in pictures:
        if item.file_name in renames:
            continue
        greyscale, dithered, (width, height) = convert_picture(item.content)
        folder, last = posixpath.split(item.file_name)
        stem, extension = posixpath.splitext(last)
        base = stem
        if posixpath.join(folder, base + "-greyscale.bmp").lower() in taken:
            base = stem + "-" + extension.lstrip(".")
        grey_name = posixpath.join(folder, base + "-greyscale.bmp")
        dithered_name = posixpath.join(folder, base + "-dithered.bmp")
        taken.update((grey_name.lower(), dithered_name.lower()))
        grey_id = "cover-image" if isinstance(item, epub.EpubCover) else item.id + "-greyscale"
        for uid, name, content in ((grey_id, grey_name, greyscale),
                                   (item.id + "-dithered", dithered_name, dithered)):
            new_items.append(epub.EpubImage(uid=uid, file_name=name, media_type="image/bmp",
                                            content=content))
        renames[item.file_name] = (grey_name, dithered_name, width, height)
    return new_items, renames


# ---- documents --------------------------------------------------------------

def relative(path, folder):
    return posixpath.relpath(path, folder) if folder else path


def clean_document(content, file_name, renames):
    text = content.decode("utf-8")
    soup = BeautifulSoup(text, "lxml")
    folder = posixpath.dirname(file_name)

    for svg in soup.find_all("svg"):
        image = svg.find("image")
        if image is None:
            continue
        img = soup.new_tag("img")
        for name, source in (("src", "xlink:href"), ("alt", "alt"), ("width", "width"), ("height", "height")):
            img[name] = image.get(source, "")
        svg.replace_with(img)

    for img in soup.find_all("img"):
        src = img.get("src")
        if src is None:
            continue
        record = renames.get(posixpath.normpath(posixpath.join(folder, src)))
        if record is None:
            continue
        grey_name, dithered_name, width, height = record
        alt = (img.get("alt") or "").strip() or img.get("title", "")
        size = {"width": str(width), "height": str(height)}
        alt_attr = {"alt": alt} if alt else {}
        picture = soup.new_tag("picture")
        for name, cls in ((grey_name, "greyscale"), (dithered_name, "dithered")):
            picture.append(soup.new_tag("source", attrs={
                "srcset": relative(name, folder), "class": cls, "type": "image/bmp", **alt_attr, **size}))
        picture.append(soup.new_tag("img", attrs={"src": relative(grey_name, folder), **alt_attr, **size}))
        img.replace_with(picture)

    for element in soup.find_all(class_="hidden"):
        if not element.decomposed:  # not already gone with a hidden ancestor
            element.decompose()

    text = str(soup)
    for ligature, letters in LIGATURES:
        text = text.replace(ligature, letters)
    return text.encode("utf-8")


def document_item(uid, file_name, content, properties):
    # Written as it is: EbookLib would rebuild an EpubHtml around its body.
    item = epub.EpubItem(uid=uid, file_name=file_name, media_type="application/xhtml+xml",
                         content=content)
    item.properties = properties
    return item


def clean_documents(book, renames):
    kept = []
    for item in book.get_items():
        if isinstance(item, epub.EpubNav) or isinstance(item, epub.EpubNcx):
            continue
        if isinstance(item, epub.EpubHtml):
            kept.append(document_item(item.id, item.file_name,
                                      clean_document(item.content, item.file_name, renames),
                                      getattr(item, "properties", [])))
        elif item.file_name.endswith(".ibmf") and not isinstance(item, (epub.EpubImage, epub.EpubCover)):
            kept.append(item)
    return kept


def mark_cover(book):
    for item in book.items:
        if isinstance(item, epub.EpubImage) and "cover" in item.id.lower():
            item.properties = ["cover-image"]
            book.set_unique_metadata("OPF", "cover", "", {"name": "cover", "content": item.id})
            return


# ---- table of contents --------------------------------------------------------

def collect_toc(book):
    """(order, href, title, parent href) for every usable entry, depth first."""
    names = {item.file_name for item in book.get_items()}
    entries = []

    def entry(node, order, parent):
        href = (node.href or "").split("#", 1)[0]
        if not node.title or href not in names:
            print("No title for ToC item %d: (%s)" % (order, href))
            return None
        entries.append((order, href, node.title[:255].strip(), parent))
        return href

    def visit(nodes, order, parent):
        for node in nodes:
            if isinstance(node, epub.Link):
                entry(node, order, parent)
                order += 1
            elif isinstance(node, tuple) and len(node) == 2:
                href = entry(node[0], order, parent)
                if href is not None:
                    order = visit(node[1], order + 1, href)
            else:
                print("Found unknown item %r in TOC of %r" % (node, book.title))
        return order

    visit(book.toc, 0, "")
    return entries


def navigation_document(entries, title):
    children = {}
    for order, href, text, parent in sorted(entries, key=lambda e: e[0]):
        children.setdefault(parent, []).append((href, text))
    written = set()

    def write(ol, href, text):
        if href in written:
            return
        written.add(href)
        li = etree.SubElement(ol, X + "li")
        etree.SubElement(li, X + "a", href=href).text = text
        if href in children:
            sub = etree.SubElement(li, X + "ol")
            for child in children[href]:
                write(sub, *child)

    html = etree.Element(X + "html", nsmap={None: XHTML_NS, "epub": EPUB_NS})
    html.set("lang", "en")
    html.set("{%s}lang" % XML_NS, "en")
    etree.SubElement(etree.SubElement(html, X + "head"), X + "title").text = title
    nav = etree.SubElement(etree.SubElement(html, X + "body"), X + "nav", nsmap={"epub": EPUB_NS})
    nav.set("{%s}type" % EPUB_NS, "toc")
    nav.set("id", "toc")
    nav.set("role", "doc-toc")
    etree.SubElement(nav, X + "h2").text = title or None
    ol = etree.SubElement(nav, X + "ol")
    for child in children.get("", []):
        write(ol, *child)
    return etree.tostring(html, xml_declaration=True, encoding="utf-8", pretty_print=True)


def add_navigation(book, entries):
    ids = {item.id for item in book.items}
    names = {item.file_name.lower() for item in book.items}
    uid, name, n = "nav", "nav.xhtml", 2
    while uid in ids or name in names:
        uid, name, n = "nav-%d" % n, "nav-%d.xhtml" % n, n + 1
    book.items.append(document_item(uid, name, navigation_document(entries, book.title), ["nav"]))


# ---- book record --------------------------------------------------------------

def first_metadata(book, name, default):
    values = book.get_metadata("DC", name)
    return values[0][0] if values and values[0][0] is not None else default


def write_record(json_path, epub_path, title, author):
    digest = hashlib.sha256()
    with open(epub_path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    book_id = str(uuid.uuid4())
    now = datetime.datetime.now().isoformat()
    record = {
        "uuid": book_id,
        "title": title,
        "date_created": now,
        "date_modified": now,
        "date_published": "null",
        "readable_type": "book",
        "authors": [{"uuid": str(uuid.uuid4()), "name": author, "description": "null"}],
        "files": [{
            "uuid": str(uuid.uuid4()),
            "name": book_id + ".epub",
            "size": os.path.getsize(epub_path),
            "filetype": "epub",
            "sha_hash": digest.hexdigest(),
            "readable_type": "book",
        }],
        "toc": [],
        "processed_by": "desktop_app v1.0",
        "local": True,
    }
    with open(json_path, "w", encoding="ascii") as f:
        f.write(json.dumps(record, indent=4))


def main(in_path, out_path, json_path):
    book = epub.read_epub(in_path, {"ignore_ncx": True})
    title = first_metadata(book, "title", "Unknown Title")
    author = first_metadata(book, "creator", "Unknown Author")
    entries = collect_toc(book)
    new_items, renames = convert_pictures(book)
    book.items = new_items + clean_documents(book, renames)
    mark_cover(book)
    add_navigation(book, entries)
    epub.write_epub(out_path, book, {})
    write_record(json_path, out_path, title, author)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: reference_pipeline.py <in.epub> <out.epub> <out.json>")
    main(*sys.argv[1:])
