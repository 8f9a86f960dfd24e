#!/usr/bin/perl
# Puts the image a group's maker builds into a container or wrapper, written
# from the published formats: perl make-container.pl IMAGE FORMAT GROUPDIR
# [OPTION=VALUE ...], the options passed to GROUPDIR's make-fixture.pl (or
# make-mfs.pl). FORMAT is a container, a wrapper, or a container and then a
# wrapper joined by "+" (dart-rle+macbinary):
#   dart-none, dart-rle, dart-lzh   a DART image, its chunks stored as they
#              are, run-length coded ("fast") or LZHUF-coded ("best"); its
#              resource fork holds the data checksum
#   ndif-raw, ndif-adc   an NDIF image, its chunks stored as they are or
#              ADC-coded; its resource fork holds the chunk table
#   macbinary  MacBinary II: the image as the data fork of a file "disk.img",
#              the container's resource fork as its resource fork
#   binhex     BinHex 4.0: the same, as text; runs of a byte are run-length
#              coded, so that the decoder meets runs across its pieces
#   applesingle  AppleSingle version 2: the data fork and the resource fork
#   appledouble  the image's data fork as IMAGE, its resource fork in the
#              AppleDouble file "._IMAGE" beside it
#   bare       the data fork alone (a container whose resource fork is lost)
# The file is of type BINA, creator QVNE, unless creator=CODE is given.
use strict;
use warnings;
use File::Basename qw(dirname basename);
use File::Temp qw(tempfile);
use lib dirname(__FILE__);
use ImageCoders qw(dart ndif);

my ($image, $format, $group, @opts) = @ARGV;
# The wrapped file's type and creator: creator=CODE among the options sets
# the creator (and is not passed on), so that a wrapper can carry a file of
# a format that is refused by name.
my ($type, $creator) = ('BINA', 'QVNE');
@opts = grep { /^creator=(.{4})$/ ? do { $creator = $1; 0 } : 1 } @opts;
my $maker = -e "$group/make-fixture.pl" ? "$group/make-fixture.pl" : "$group/make-mfs.pl";
my (undef, $inner) = tempfile(UNLINK => 1);
system('/usr/bin/perl', $maker, $inner, @opts) == 0 or die "$maker failed\n";
my $disk = do { local $/; open my $fh, '<:raw', $inner or die "$inner: $!"; <$fh> };

# CRC-16/XMODEM, as MacBinary II and BinHex 4.0 use it.
sub crc16 {
    my ($bytes) = @_;
    my $crc = 0;
    for my $b (unpack 'C*', $bytes) {
        $crc ^= $b << 8;
        for (1 .. 8) { $crc = $crc & 0x8000 ? (($crc << 1) ^ 0x1021) & 0xFFFF : ($crc << 1) & 0xFFFF; }
    }
    return $crc;
}

sub macbinary {
    my ($data, $rsrc) = @_;
    my $h = pack('C C a63 a4 a4 C C n n n C C N N N N n C', 0, 8, 'disk.img', $type, $creator, 0, 0,
                 0, 0, 0, 0, 0, length $data, length $rsrc, 0xB5A3E2C0, 0xB5A3E2C0, 0, 0);
    $h .= "\0" x (122 - length $h);
    $h .= pack('C C', 129, 129);
    $h .= pack('n n', crc16($h), 0);
    my $pad = sub { my $n = length $_[0]; return $_[0] . ("\0" x ((128 - $n % 128) % 128)); };
    return $h . $pad->($data) . $pad->($rsrc);
}

sub binhex {
    my ($data, $rsrc) = @_;
    my $name = 'disk.img';
    my $head = pack('C/a* C a4 a4 n N N', $name, 0, $type, $creator, 0, length $data, length $rsrc);
    my $bytes = join '', map { $_ . pack('n', crc16($_)) } $head, $data, $rsrc;
    # Run-length coding: a byte, then 0x90 and the run's whole length.
    my $rle = '';
    my @b = unpack 'C*', $bytes;
    for (my $i = 0; $i < @b;) {
        my $r = 1;
        $r++ while $i + $r < @b && $b[$i + $r] == $b[$i] && $r < 255;
        my $lit = $b[$i] == 0x90 ? "\x90\x00" : chr $b[$i];
        $rle .= $r >= 3 ? $lit . pack('C C', 0x90, $r) : $lit x $r;
        $i += $r;
    }
    my @alphabet = split //, '!"#$%&\'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr';
    my $chars = '';
    for (my $i = 0; $i < length $rle; $i += 3) {
        my @g = unpack 'C*', substr($rle, $i, 3);
        my $n = @g;
        push @g, 0 while @g < 3;
        my $v = ($g[0] << 16) | ($g[1] << 8) | $g[2];
        my @c = map { $alphabet[($v >> (18 - 6 * $_)) & 63] } 0 .. 3;
        $chars .= join '', @c[0 .. $n];
    }
    my $text = ":$chars:";
    $text =~ s/(.{64})/$1\n/g;
    return "(This file must be converted with BinHex 4.0)\n\n$text\n";
}

# AppleDouble version 2 with a Finder Info entry and the resource fork.
sub appledouble {
    my ($rsrc) = @_;
    my $finder = pack('a4 a4', $type, $creator) . ("\0" x 24);
    my $at = 26 + 2 * 12;
    my $h = pack('N N a16 n', 0x00051607, 0x00020000, 'Mac OS X', 2)
        . pack('N N N', 9, $at, 32) . pack('N N N', 2, $at + 32, length $rsrc);
    return $h . $finder . $rsrc;
}

sub applesingle {
    my ($data, $rsrc) = @_;
    my $at = 26 + 2 * 12;
    return pack('N N a16 n', 0x00051600, 0x00020000, '', 2)
        . pack('N N N', 1, $at, length $data) . pack('N N N', 2, $at + length $data, length $rsrc)
        . $data . $rsrc;
}

sub write_file {
    my ($path, $bytes) = @_;
    open my $out, '>:raw', $path or die "$path: $!";
    print $out $bytes;
    close $out or die "$path: $!";
}

my ($container, $wrapper) = $format =~ /^(dart-\w+|ndif-\w+)(?:\+(\w+))?$/ ? ($1, $2 // 'appledouble')
                                                                     : ('', $format);
my ($data, $rsrc) = ($disk, '');
if ($container =~ /^dart-(none|rle|lzh)$/) {
    ($data, $rsrc) = dart($disk, $1);
    ($type, $creator) = ('DMd3', 'DART');
} elsif ($container =~ /^ndif-(raw|adc)$/) {
    ($data, $rsrc) = ndif($disk, $1);
    ($type, $creator) = ('rohd', 'ddsk');
} elsif ($container ne '') {
    die "unknown container $container\n";
}
if ($wrapper eq 'appledouble') {
    write_file($image, $data);
    write_file(dirname($image) . '/._' . basename($image), appledouble($rsrc));
    exit 0;
}
if ($wrapper eq 'bare') {
    write_file($image, $data);
    exit 0;
}
my %writers = (macbinary => \&macbinary, binhex => \&binhex, applesingle => \&applesingle);
my $writer = $writers{$wrapper} or die "unknown format $wrapper\n";
write_file($image, $writer->($data, $rsrc));
