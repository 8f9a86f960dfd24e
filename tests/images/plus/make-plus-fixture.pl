#!/usr/bin/perl
# Builds a small HFS Plus volume byte by byte, as TN1150 lays one out:
# perl make-plus-fixture.pl IMAGE [OPTION=VALUE ...]; options:
#   hfsx=1         an HFSX volume ("HX") with binary name order, whose root
#                  also holds "readme" beside "ReadMe"
#   journal=1      journaled, with two committed transactions in the journal
#                  (little-endian, as an Intel Mac writes it), each a new
#                  catalog leaf: the volume's name becomes "Interim!", then
#                  "Replayed"; the medium itself says "Fixture+"
#   wrapper=1      embedded in an HFS wrapper (drEmbedSigWord "H+")
#   attrs=1        with an attributes file: ReadMe's extended attributes
#   damage=NAME    one fault: extent_beyond (a fork extent past the volume),
#                  overflow_missing (the extents file lacks Frag's record),
#                  blocksize (blockSize 1000), node_size (catalog nodeSize
#                  3000), leaf_loop (the catalog leaf links to itself),
#                  journal_magic, journal_bnum (a journal block past the
#                  volume), link_missing (a hard link to no iNode)
#
# Layout (4096-byte blocks, 64 of them): block 0 the volume header at 1024,
# 1 the allocation file, 2-3 the extents file (header, leaf), 4-7 the
# catalog file (header, leaf, two free), 8 the journal info block and 9-24
# the journal (journaled only), 28-29 the attributes file (header, leaf)
# and 30-31 an attribute's fork (attrs only), file data from 32; the alternate header 1024
# bytes before the end.
# Catalog: root "Fixture+" (2) holding "Café" (21, stored decomposed),
# "Frag" (17: ten one-block extents, two in the extents file), "Link" (24,
# a hard link to "iNode23" in the private folder 22), "ReadMe" (16), "Rsrc"
# (18, both forks), "Sub" (19, holding "Inner" 20), "Sym" (25, a symbolic
# link to "ReadMe") and the private folder "\0\0\0\0HFS+ Private Data".
# Attributes of ReadMe (attrs=1): "com.example.inline" (inline, "inline value") and
# "org.example.fork" (a fork of two blocks, 5000 bytes of "x").
use strict;
use warnings;

my ($image, @opts) = @ARGV;
die "usage: make-plus-fixture.pl IMAGE [OPTION=VALUE ...]\n" unless defined $image;
my %o = map { split /=/, $_, 2 } @opts;
my $damage = $o{damage} // '';

my $BS = 4096;
my $NODE = 4096;
my $BLOCKS = 64;
my $DATE = 0xE0000000;    # some day in 2023, UTC

sub u16s { my ($s) = @_; return map { ord } split //, $s; }
sub pstr { my @u = @_; return pack('n n*', scalar @u, @u); }

# The case-insensitive order of TN1150 for the names here: ASCII letters
# fold to lower case, U+0000 sorts after everything.
sub fold { my ($u) = @_; return 0xFFFF if $u == 0; return $u >= 0x41 && $u <= 0x5A ? $u + 32 : $u; }

sub name_cmp {
    my ($a, $b) = @_;
    my $n = @$a < @$b ? @$a : @$b;
    for my $i (0 .. $n - 1) {
        my ($x, $y) = $o{hfsx} ? ($a->[$i], $b->[$i]) : (fold($a->[$i]), fold($b->[$i]));
        return $x <=> $y if $x != $y;
    }
    return @$a <=> @$b;
}

sub extents_bytes {
    my @e = @_;
    my $b = '';
    for my $i (0 .. 7) { $b .= pack('N N', @{ $e[$i] // [0, 0] }); }
    return $b;
}

sub fork_data {
    my ($size, @e) = @_;
    my $total = 0;
    $total += $_->[1] for @e;
    my @inline = @e > 8 ? @e[0 .. 7] : @e;
    return pack('Q> N N', $size, 0, $total) . extents_bytes(@inline);
}

# File data blocks: name => [fork bytes, extents].
my %data;
my $next_block = 32;
sub place {
    my ($bytes) = @_;
    my $n = int((length($bytes) + $BS - 1) / $BS);
    my $at = $next_block;
    $next_block += $n;
    $data{$at} = $bytes;
    return [$bytes, [[$at, $n]]];
}

my $frag_bytes = join '', map { chr(65 + $_) x $BS } 0 .. 9;
$frag_bytes = substr($frag_bytes, 0, 10 * $BS - 100);
my @frag_extents = map { [34 + 2 * $_, 1] } 0 .. 9;    # blocks 34, 36, ... 52
$next_block = 54;
$frag_extents[0][0] = 1000 if $damage eq 'extent_beyond';

my @entries;    # [parent, name units, record bytes]
sub file_record {
    my ($id, $type, $creator, $data, $rsrc, $special) = @_;
    # ReadMe has extended attributes (kHFSHasAttributesMask).
    my $r = pack('n n N N', 2, $id == 16 && $o{attrs} ? 0x0006 : 0x0002, 0, $id);
    $r .= pack('N5', $DATE, $DATE, $DATE, $DATE, 0);
    $r .= pack('N N C C n N', 0, 0, 0, 0, 0100644, $special // 0);
    $r .= pack('a4 a4 n n n n', $type, $creator, 0, 0, 0, 0) . ("\0" x 16);
    $r .= pack('N N', 0, 0);
    $r .= $data ? fork_data(length $data->[0], @{ $data->[1] }) : fork_data(0);
    $r .= $rsrc ? fork_data(length $rsrc->[0], @{ $rsrc->[1] }) : fork_data(0);
    return $r;
}
sub folder_record {
    my ($id, $valence, $folders) = @_;
    # HFSX keeps the count of a folder's folders (kHFSHasFolderCountMask).
    my $r = pack('n n N N', 1, $o{hfsx} ? 0x0010 : 0, $valence, $id);
    $r .= pack('N5', $DATE, $DATE, $DATE, $DATE, 0);
    $r .= pack('N N C C n N', 0, 0, 0, 0, 040755, 0);
    $r .= "\0" x 32;
    $r .= pack('N N', 0, $o{hfsx} ? $folders // 0 : 0);
    return $r;
}
sub thread_record {
    my ($type, $parent, @name) = @_;
    return pack('n n N', $type, 0, $parent) . pstr(@name);
}
sub add { my ($parent, $name, $rec) = @_; push @entries, [$parent, $name, $rec]; }
sub add_file {
    my ($parent, $name, $id, @rest) = @_;
    add($parent, $name, file_record($id, @rest));
    add($id, [], thread_record(4, $parent, @$name));
}
sub add_folder {
    my ($parent, $name, $id, $valence) = @_;
    add($parent, $name, folder_record($id, $valence, 0));
    add($id, [], thread_record(3, $parent, @$name));
}

my $readme = place("Hello from HFS+\n");
my $rsrc_data = place("data fork\n");
my $rsrc_rsrc = place("resource fork\n");
my $inner = place("inner\n");
my $cafe = place("accent\n");
my $inode = place("linked\n");
my $sym = place("ReadMe");
$data{$frag_extents[$_][0]} = substr($frag_bytes, $_ * $BS, $BS) for 0 .. 9;

my $private = [0, 0, 0, 0, u16s('HFS+ Private Data')];
my $root_children = 8 + ($o{hfsx} ? 1 : 0) + ($o{journal} ? 2 : 0);
add_file(2, [u16s('ReadMe')], 16, 'TEXT', 'ttxt', $readme);
add_file(2, [u16s('Frag')], 17, 'BINA', '????', [$frag_bytes, \@frag_extents]);
add_file(2, [u16s('Rsrc')], 18, 'APPL', 'RSED', $rsrc_data, $rsrc_rsrc);
add_folder(2, [u16s('Sub')], 19, 1);
add_file(19, [u16s('Inner')], 20, 'TEXT', 'ttxt', $inner);
add_file(2, [u16s('Cafe'), 0x0301], 21, 'TEXT', 'ttxt', $cafe);
add_folder(2, $private, 22, 1);
add_file(22, [u16s('iNode23')], 23, 'TEXT', 'ttxt', $inode, undef, 1);
add_file(2, [u16s('Link')], 24, 'hlnk', 'hfs+', undef, undef, $damage eq 'link_missing' ? 99 : 23);
add_file(2, [u16s('Sym')], 25, 'slnk', 'rhap', $sym);
add_file(2, [u16s('readme')], 26, 'TEXT', 'ttxt', place("lower case\n")) if $o{hfsx};
if ($o{journal}) {
    # The journal's own files, which a listing leaves out.
    add_file(2, [u16s('.journal_info_block')], 27, 'jrnl', 'hfs+', ["\0" x $BS, [[8, 1]]]);
    add_file(2, [u16s('.journal')], 28, 'jrnl', 'hfs+', ["\0" x (16 * $BS), [[9, 16]]]);
}

sub catalog_leaf {
    my ($volname) = @_;
    my @all = @entries;
    push @all, [1, [u16s($volname)], folder_record(2, $root_children, 2)];
    push @all, [2, [], thread_record(3, 1, u16s($volname))];
    @all = sort { $a->[0] <=> $b->[0] || name_cmp($a->[1], $b->[1]) } @all;
    return leaf_node(map { pack('n N', 6 + 2 * @{ $_->[1] }, $_->[0]) . pstr(@{ $_->[1] }) . $_->[2] } @all);
}

sub leaf_node {
    my @recs = @_;
    my $fl = $damage eq 'leaf_loop' ? 1 : 0;
    my $n = pack('N N c C n n', $fl, 0, -1, 1, scalar @recs, 0);
    my @off;
    for my $r (@recs) { push @off, length $n; $n .= $r; }
    push @off, length $n;
    die "catalog leaf overflows\n" if length($n) + 2 * @off > $NODE;
    $n .= "\0" x ($NODE - length($n) - 2 * @off);
    $n .= pack('n', $_) for reverse @off;
    return $n;
}

sub header_node {
    my ($root, $leaves, $nodes, $maxkey, $compare, $attrs) = @_;
    my $n = pack('N N c C n n', 0, 0, 1, 0, 3, 0);
    $n .= pack('n N N N N n n N N n N C C N', $root ? 1 : 0, $root, $leaves, $root, $root, $NODE,
        $maxkey, $nodes,
        $nodes - 2, 0, $NODE, 0, $compare, $attrs);
    $n .= "\0" x 64;
    $n .= "\0" x 128;
    my $map = chr(0xC0) . ("\0" x ($NODE - 256 - 1));
    $n .= $map;
    $n .= "\0" x ($NODE - length($n) - 8);
    $n .= pack('n4', $NODE - 8, 248, 120, 14);
    return $n;
}

my $ext_rec = pack('n C C N N', 10, 0, 0, 17, 8) . extents_bytes(@frag_extents[8, 9]);
my $ext_leaf = $damage eq 'overflow_missing' ? leaf_node() : leaf_node($ext_rec);
substr($ext_leaf, 0, 4) = pack('N', 0);    # extents' leaf never loops
sub attr_key {
    my ($id, $name) = @_;
    my @u = u16s($name);
    return pack('n n N N', 12 + 2 * @u, 0, $id, 0) . pstr(@u);
}
my $attr_leaf = leaf_node(
    attr_key(16, 'com.example.inline') . pack('N N N N a*', 0x10, 0, 0, 12, 'inline value'),
    attr_key(16, 'org.example.fork') . pack('N N', 0x20, 0) . fork_data(5000, [30, 2]));
substr($attr_leaf, 0, 4) = pack('N', 0);
my $attr_header = header_node(1, 2, 2, 266, 0, 6);
my $cat_node_size = $damage eq 'node_size' ? 3000 : $NODE;
my $cat_header = header_node(1, scalar(@entries) + 2, 4, 516, $o{hfsx} ? 0xBC : 0xCF, 6);
substr($cat_header, 14 + 18, 2) = pack('n', $cat_node_size);
my $ext_header = header_node($damage eq 'overflow_missing' ? 0 : 1,
    $damage eq 'overflow_missing' ? 0 : 1, 2, 10, 0, 2);

my $vol = "\0" x ($BLOCKS * $BS);
sub put { my ($at, $bytes) = @_; substr($vol, $at, length $bytes) = $bytes; }
put(2 * $BS, $ext_header);
put(3 * $BS, $ext_leaf);
put(4 * $BS, $cat_header);
put(5 * $BS, catalog_leaf('Fixture+'));
if ($o{attrs}) {
    put(28 * $BS, $attr_header);
    put(29 * $BS, $attr_leaf);
    put(30 * $BS, 'x' x 5000);
}
put($_ * $BS, $data{$_}) for grep { $_ < $BLOCKS } keys %data;

my $journal_block = 0;
if ($o{journal}) {
    $journal_block = 8;
    my ($joff, $jsize, $jhdr, $blhdr) = (9 * $BS, 16 * $BS, 512, 4096);
    put(8 * $BS, pack('N', 1) . ("\0" x 32) . pack('Q> Q>', $joff, $jsize));
    my $pos = $jhdr;
    for my $name ('Interim!', 'Replayed') {
        my $bnum = $damage eq 'journal_bnum' ? 100000 : 5 * $BS / $jhdr;
        my $list = pack('v v V V V', ($blhdr - 16) / 16, 2, $blhdr + $NODE, 0, 0);
        $list .= "\0" x 16;
        $list .= pack('V V V V', $bnum, 0, $NODE, 0);
        $list .= "\0" x ($blhdr - length $list);
        put($joff + $pos, $list . catalog_leaf($name));
        $pos += $blhdr + $NODE;
    }
    my $magic = $damage eq 'journal_magic' ? 0x4A4E4C79 : 0x4A4E4C78;
    put($joff, pack('V V V V V V V V V V V', $magic, 0x12345678, $jhdr, 0, $pos, 0, $jsize, 0,
        $blhdr, 0, $jhdr));
}

# The allocation file: the metadata's blocks, the data's and the last
# (the alternate header's).
my $bitmap = "\0" x $BS;
my @used = (0 .. ($o{journal} ? 24 : 7), ($o{attrs} ? (28 .. 31) : ()), (grep { $_ < $BLOCKS } keys %data), $BLOCKS - 1);
for my $b (@used) { vec($bitmap, ($b & ~7) + 7 - ($b & 7), 1) = 1; }
put(1 * $BS, $bitmap);
my $free = $BLOCKS - scalar(@used);

my $attrs = (1 << 8) | ($o{journal} ? 1 << 13 : 0);
my $vh = pack('a2 n N a4 N', $o{hfsx} ? 'HX' : 'H+', $o{hfsx} ? 5 : 4, $attrs, $o{journal} ? 'HFSJ' : '10.0', $journal_block);
$vh .= pack('N4', $DATE, $DATE, 0, $DATE);
$vh .= pack('N N', 8 + ($o{hfsx} ? 1 : 0) + ($o{journal} ? 2 : 0), 2);
$vh .= pack('N N N N N N N N', $damage eq 'blocksize' ? 1000 : $BS, $BLOCKS, $free, $next_block,
    $BS, $BS, 27, 1);
$vh .= pack('Q>', 1);
$vh .= "\0" x 32;
$vh .= fork_data($BS, [1, 1]);
$vh .= fork_data(2 * $BS, [2, 2]);
$vh .= fork_data(4 * $BS, [4, 4]);
$vh .= $o{attrs} ? fork_data(2 * $BS, [28, 2]) : fork_data(0);
$vh .= fork_data(0);
put(1024, $vh);
put($BLOCKS * $BS - 1024, $vh);

if ($o{wrapper}) {
    # An HFS volume of 4096-byte allocation blocks from byte 8192 whose
    # block 0 holds the embedded volume.
    my $mdb = pack('a2 N N n n n n n N N n N n C a27', 'BD', $DATE, $DATE, 0x0100, 0, 3, 0,
        $BLOCKS + 2, $BS, $BS, 16, 16, 0, 7, 'Wrapper');
    $mdb .= "\0" x (124 - length $mdb);
    $mdb .= pack('a2 n n', 'H+', 0, $BLOCKS);
    my $wrapper = "\0" x 8192;
    substr($wrapper, 1024, length $mdb) = $mdb;
    $vol = $wrapper . $vol . ("\0" x 8192);
}

open(my $fh, '>:raw', $image) or die "$image: $!\n";
print $fh $vol;
close $fh or die "$image: $!\n";
