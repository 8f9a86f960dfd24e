#!/usr/bin/perl
# Builds a 400K MFS volume byte by byte, as Inside Macintosh (1985) lays one
# out: perl make-mfs.pl IMAGE [OPTION=VALUE ...]; options:
#   desktop    0: no Desktop file, so that the folders have no names
#   diskcopy   1: the volume inside a DiskCopy 4.2 image
#
# Layout (512-byte blocks): 0-1 boot blocks (zeros), 2 the MDB with the
# block map after its 64 bytes of volume information, 4-15 the file
# directory, allocation block 2 at block 16, 391 allocation blocks of 1024
# bytes. Files (file number, Finder folder, blocks):
#   ReadMe     16  0 (the window)  data in 2
#   Gone       15  deleted: its entry kept, flFlags bit 7 clear
#   Letter     17  1 "Letters"     data in 3, 5, 4 (a chain out of order),
#                                  resource fork in 6
#   Picture    18  3 (unnamed)     data in 7-8; locked
#   Old Note   19 -3 (the trash)   empty
#   Desktop    20  0, invisible    resource fork in 9: 'FOBJ' 1 "Letters",
#                                  'FOBJ' 2 "Empty Folder"
use strict;
use warnings;

my ($image, @opts) = @ARGV;
my %o = (desktop => 1, diskcopy => 0, map { split /=/, $_, 2 } @opts);

my $CRDATE = 0x9A3B2C00;  # 1985
my $BLK = 1024;
my $ALBLST = 16;
my $NBLOCKS = 391;
my $disk = "\0" x (800 * 512);

sub put { my ($at, $bytes) = @_; substr($disk, $at, length $bytes) = $bytes; }
sub block_at { my ($n) = @_; return $ALBLST * 512 + ($n - 2) * $BLK; }

# A resource fork holding resources [type, id, name, data].
sub resource_fork {
    my @res = @_;
    my ($data, $names, %by_type) = ('', '');
    for my $r (@res) {
        my ($type, $id, $name, $bytes) = @$r;
        my $name_at = defined $name ? length $names : 0xFFFF;
        $names .= pack('C/a*', $name) if defined $name;
        push @{$by_type{$type}}, pack('n n C C3 N', $id, $name_at, 0,
                                      unpack('C3', pack('N', length $data) =~ s/^.//sr), 0);
        $data .= pack('N/a*', $bytes);
    }
    my @types = sort keys %by_type;
    my $tl = pack('n', @types - 1);
    my $refs = '';
    my $ref_at = 2 + 8 * @types;
    for my $t (@types) {
        $tl .= pack('a4 n n', $t, @{$by_type{$t}} - 1, $ref_at + length $refs);
        $refs .= join '', @{$by_type{$t}};
    }
    my $map_body = $tl . $refs;
    my $map_len = 28 + length($map_body) + length $names;
    my $data_at = 256;
    my $map_at = $data_at + length $data;
    my $header = pack('N4', $data_at, $map_at, length $data, $map_len);
    my $map = $header . pack('N n n n n', 0, 0, 0, 28, 28 + length $map_body) . $map_body . $names;
    return $header . ("\0" x (256 - 16)) . $data . $map;
}

my $letter = join "", map { sprintf "Line %02d %s\r", $_, "." x 116 } 1 .. 20;  # 2500 bytes
my $letter_rsrc = resource_fork(['STR ', 128, 'Greeting', 'Dear reader'], ['ICN#', 128, undef, "\xAA" x 256]);
my $picture = join '', map { chr($_ % 251) } 0 .. 1499;
my @files = (
    # name, number, folder, type, creator, flags, data blocks, data, rsrc blocks, rsrc, finder flags
    ['ReadMe', 16, 0, 'TEXT', 'ttxt', 0, [2], "Hello from an MFS floppy\r", [], '', 0],
    # A deleted file's entry: it keeps its place, flFlags bit 7 clear.
    ['Gone', 15, 0, 'TEXT', 'ttxt', 0x100, [], '', [], '', 0],
    ['Letter', 17, 1, 'TEXT', 'MACA', 0, [3, 5, 4], $letter, [6], $letter_rsrc, 0],
    ['Picture', 18, 3, 'PICT', 'MDRW', 1, [7, 8], $picture, [], '', 0],
    ['Old Note', 19, -3, 'TEXT', 'MACA', 0, [], '', [], '', 0],
);
if ($o{desktop}) {
    my $desk = resource_fork(['FOBJ', 1, 'Letters', "\0" x 40], ['FOBJ', 2, 'Empty Folder', "\0" x 40]);
    push @files, ['Desktop', 20, 0, 'FNDR', 'ERIK', 0, [], '', [9], $desk, 0x4000];
}

# The block map: each file's blocks chained, its last marked 1.
my @map = (0) x $NBLOCKS;
my $used = 0;
sub chain {
    my ($blocks, $bytes) = @_;
    for my $i (0 .. $#$blocks) {
        $map[$blocks->[$i] - 2] = $i == $#$blocks ? 1 : $blocks->[$i + 1];
        put(block_at($blocks->[$i]), substr($bytes, $i * $BLK, $BLK)) if $i * $BLK < length $bytes;
        $used++;
    }
}

my $dir = '';
my $dir_block = '';
for my $f (@files) {
    my ($name, $num, $folder, $type, $creator, $locked, $dblocks, $data, $rblocks, $rsrc, $fflags) = @$f;
    chain($dblocks, $data);
    chain($rblocks, $rsrc);
    my $finfo = pack('a4 a4 n n n n', $type, $creator, $fflags, 40 + 10 * $num, 60, $folder & 0xFFFF);
    my $flags = $locked & 0x100 ? 0 : 0x80 | $locked;
    my $entry = pack('C C a16 N n N N n N N N N C/a*',
                     $flags, 0, $finfo, $num,
                     @$dblocks ? $dblocks->[0] : 0, length $data, @$dblocks * $BLK,
                     @$rblocks ? $rblocks->[0] : 0, length $rsrc, @$rblocks * $BLK,
                     $CRDATE + 100 * $num, $CRDATE + 200 * $num, $name);
    $entry .= "\0" if length($entry) % 2;
    if (length($dir_block) + length($entry) > 512) {
        $dir .= $dir_block . ("\0" x (512 - length $dir_block));
        $dir_block = '';
    }
    $dir_block .= $entry;
}
$dir .= $dir_block;
put(4 * 512, $dir);

my $packed = '';
for (my $i = 0; $i < $NBLOCKS; $i += 2) {
    my ($a, $b) = ($map[$i], $i + 1 < $NBLOCKS ? $map[$i + 1] : 0);
    $packed .= pack('C3', $a >> 4, (($a & 0xF) << 4) | ($b >> 8), $b & 0xFF);
}
my $mdb = pack('n N N n n n n n N N n N n C a27', 0xD2D7, $CRDATE, $CRDATE + 86400, 0,
               scalar(@files) - 1, 4, 12, $NBLOCKS, $BLK, 8 * $BLK, $ALBLST, 21,
               $NBLOCKS - $used, 11, 'Fixture MFS');
put(1024, $mdb . $packed);

if ($o{diskcopy}) {
    my $sum = 0;
    for my $w (unpack('n*', $disk)) { $sum = (($sum + $w) & 0xFFFFFFFF); $sum = (($sum >> 1) | (($sum & 1) << 31)); }
    $disk = pack('C a63 N N N N C C n', 11, 'Fixture MFS', length $disk, 0, $sum, 0, 0, 0x12, 0x0100) . $disk;
}
open my $fh, '>:raw', $image or die "$image: $!";
print $fh $disk;
close $fh or die "$image: $!";
