# The containers and compressions of the older Macintosh disk images,
# written from their published descriptions for the corpus: DART (its
# run-length "fast" and LZHUF "best" compressions), NDIF (Disk Copy 6, with
# ADC chunks), and the resource fork that holds their checksums and chunk
# tables. Each writer returns the data fork and the resource fork.
package ImageCoders;
use strict;
use warnings;
use Exporter 'import';
our @EXPORT_OK = qw(dart ndif resource_fork dc42_checksum rle_encode lzhuf_encode adc_encode);

# A resource fork holding [TYPE, ID, DATA] resources, unnamed.
sub resource_fork {
    my @res = @_;
    my $data = join '', map { pack('N', length $_->[2]) . $_->[2] } @res;
    my %by_type;
    my @types;
    my $at = 0;
    for my $r (@res) {
        push @types, $r->[0] unless $by_type{$r->[0]};
        push @{$by_type{$r->[0]}}, [$r->[1], $at];
        $at += 4 + length $r->[2];
    }
    my $type_list = pack('n', @types - 1);
    my $refs = '';
    my $ref_at = 2 + 8 * @types;
    for my $t (@types) {
        my $list = $by_type{$t};
        $type_list .= pack('a4 n n', $t, @$list - 1, $ref_at + length $refs);
        $refs .= pack('n n C C n N', $_->[0], 0xFFFF, 0, $_->[1] >> 16, $_->[1] & 0xFFFF, 0) for @$list;
    }
    my $map_body = $type_list . $refs;
    my $map_len = 28 + length $map_body;
    my $data_at = 256;
    my $map_at = $data_at + length $data;
    my $head = pack('N4', $data_at, $map_at, length $data, $map_len);
    my $map = $head . pack('N n n n n', 0, 0, 0, 28, $map_len) . $map_body;
    return $head . ("\0" x (256 - 16)) . $data . $map;
}

# Disk Copy 4.2's checksum: add each big-endian word, rotate right by one.
sub dc42_checksum {
    my ($bytes) = @_;
    my $sum = 0;
    for my $w (unpack 'n*', $bytes) {
        $sum = ($sum + $w) & 0xFFFFFFFF;
        $sum = (($sum >> 1) | (($sum & 1) << 31)) & 0xFFFFFFFF;
    }
    return $sum;
}

# DART's run-length coding: signed word counts, n > 0 for n literal words,
# -n for one word repeated n times.
sub rle_encode {
    my @w = unpack 'n*', $_[0];
    my $out = '';
    my @lit;
    my $flush = sub { while (@lit) { my @g = splice @lit, 0, 32767; $out .= pack('n n*', scalar @g, @g); } };
    for (my $i = 0; $i < @w;) {
        my $r = 1;
        $r++ while $i + $r < @w && $w[$i + $r] == $w[$i] && $r < 32767;
        if ($r >= 3) {
            $flush->();
            $out .= pack('n n', (-$r) & 0xFFFF, $w[$i]);
        } else {
            push @lit, @w[$i .. $i + $r - 1];
        }
        $i += $r;
    }
    $flush->();
    return $out;
}

# Matches for the LZ coders: at each position the longest earlier match of
# at least 3 bytes within $far bytes back and $long bytes long, from the
# positions where each three bytes were last seen.
sub longest_match {
    my ($bytes, $seen, $p, $far, $long) = @_;
    my $n = length $bytes;
    return (0, 0) if $p + 3 > $n;
    my ($best, $dist) = (0, 0);
    for my $q (@{$seen->{substr($bytes, $p, 3)} // []}) {
        my $d = $p - $q;
        next if $d > $far;
        my $l = 0;
        $l++ while $l < $long && $p + $l < $n && substr($bytes, $q + $l, 1) eq substr($bytes, $p + $l, 1);
        ($best, $dist) = ($l, $d) if $l > $best;
    }
    return ($best, $dist);
}

sub note_seen {
    my ($bytes, $seen, $p) = @_;
    return if $p + 3 > length $bytes;
    my $list = $seen->{substr($bytes, $p, 3)} //= [];
    unshift @$list, $p;
    splice @$list, 8 if @$list > 8;
}

# LZHUF: an adaptive Huffman code of literals and match lengths, the upper
# 6 bits of a match's 12-bit position in a fixed code, the lower 6 as they
# are; the window starts as zeros.
my ($N, $F, $THRESHOLD) = (4096, 60, 2);
my $N_CHAR = 256 - $THRESHOLD + $F;
my $T = $N_CHAR * 2 - 1;
my $R = $T - 1;
my $MAX_FREQ = 0x8000;

sub tree_start {
    my (@freq, @son, @prnt);
    for my $i (0 .. $N_CHAR - 1) { $freq[$i] = 1; $son[$i] = $i + $T; $prnt[$i + $T] = $i; }
    for (my ($i, $j) = (0, $N_CHAR); $j <= $R; $i += 2, $j++) {
        $freq[$j] = $freq[$i] + $freq[$i + 1];
        $son[$j] = $i;
        $prnt[$i] = $prnt[$i + 1] = $j;
    }
    $freq[$T] = 0xFFFF;
    $prnt[$R] = 0;
    return {freq => \@freq, son => \@son, prnt => \@prnt};
}

sub tree_rebuild {
    my ($t) = @_;
    my ($freq, $son, $prnt) = @$t{qw(freq son prnt)};
    my $j = 0;
    for my $i (0 .. $T - 1) {
        if ($son->[$i] >= $T) { $freq->[$j] = int(($freq->[$i] + 1) / 2); $son->[$j] = $son->[$i]; $j++; }
    }
    for (my ($i, $n) = (0, $N_CHAR); $n < $T; $i += 2, $n++) {
        my $f = $freq->[$i] + $freq->[$i + 1];
        my $k = $n - 1;
        $k-- while $f < $freq->[$k];
        $k++;
        splice @$freq, $k, 0, $f;
        splice @$freq, $n + 1, 1;
        splice @$son, $k, 0, $i;
        splice @$son, $n + 1, 1;
    }
    for my $i (0 .. $T - 1) {
        my $k = $son->[$i];
        $prnt->[$k] = $i;
        $prnt->[$k + 1] = $i if $k < $T;
    }
}

sub tree_update {
    my ($t, $c) = @_;
    tree_rebuild($t) if $t->{freq}[$R] == $MAX_FREQ;
    my ($freq, $son, $prnt) = @$t{qw(freq son prnt)};
    $c = $prnt->[$c + $T];
    do {
        my $k = ++$freq->[$c];
        my $l = $c + 1;
        if ($k > $freq->[$l]) {
            1 while $k > $freq->[++$l];
            $l--;
            $freq->[$c] = $freq->[$l];
            $freq->[$l] = $k;
            my $i = $son->[$c];
            $prnt->[$i] = $l;
            $prnt->[$i + 1] = $l if $i < $T;
            my $j = $son->[$l];
            $son->[$l] = $i;
            $prnt->[$j] = $c;
            $prnt->[$j + 1] = $c if $j < $T;
            $son->[$c] = $j;
            $c = $l;
        }
    } while (($c = $prnt->[$c]) != 0);
}

sub tree_code {
    my ($t, $c) = @_;
    my $bits = '';
    my $k = $t->{prnt}[$c + $T];
    do { $bits = ($k & 1) . $bits; } while (($k = $t->{prnt}[$k]) != $R);
    tree_update($t, $c);
    return $bits;
}

# The fixed code of a position's upper 6 bits: counts of codes of 3 to 8
# bits, given in order of value.
my @position_code;
{
    my @per_length = (1, 3, 8, 12, 24, 16);
    my ($code, $value) = (0, 0);
    for my $l (0 .. 5) {
        my $len = $l + 3;
        for (1 .. $per_length[$l]) {
            $position_code[$value++] = substr(sprintf('%08b', $code), 0, $len);
            $code += 1 << (8 - $len);
        }
    }
}

sub lzhuf_encode {
    my ($bytes) = @_;
    my $t = tree_start();
    my (%seen, $bits);
    $bits = '';
    my $n = length $bytes;
    for (my $p = 0; $p < $n;) {
        my ($len, $d) = longest_match($bytes, \%seen, $p, $N - $F, $F);
        if ($len > $THRESHOLD) {
            $bits .= tree_code($t, 255 - $THRESHOLD + $len);
            my $pos = $d - 1;
            $bits .= $position_code[$pos >> 6] . sprintf('%06b', $pos & 0x3F);
        } else {
            $len = 1;
            $bits .= tree_code($t, ord substr($bytes, $p, 1));
        }
        note_seen($bytes, \%seen, $_) for $p .. $p + $len - 1;
        $p += $len;
    }
    $bits .= '0' x ((8 - length($bits) % 8) % 8);
    return pack('B*', $bits);
}

# ADC: 0x80 | (n - 1) and n literal bytes; 0x40 | (n - 4) and a 16-bit
# distance less one; (n - 3) << 2 | the top 2 bits of a 10-bit distance less
# one, then its low byte.
sub adc_encode {
    my ($bytes) = @_;
    my (%seen, $out, $lit);
    ($out, $lit) = ('', '');
    my $flush = sub { while (length $lit) { my $g = substr($lit, 0, 128, ''); $out .= chr(0x7F + length $g) . $g; } };
    my $n = length $bytes;
    for (my $p = 0; $p < $n;) {
        my ($len, $d) = longest_match($bytes, \%seen, $p, 65536, 67);
        if ($len >= 3 && $d <= 1024 && $len <= 18) {
            $flush->();
            $out .= pack('C C', (($len - 3) << 2) | (($d - 1) >> 8), ($d - 1) & 0xFF);
        } elsif ($len >= 4) {
            $flush->();
            $out .= pack('C n', 0x40 | ($len - 4), $d - 1);
        } else {
            $len = 1;
            $lit .= substr($bytes, $p, 1);
        }
        note_seen($bytes, \%seen, $_) for $p .. $p + $len - 1;
        $p += $len;
    }
    $flush->();
    return $out;
}

# A DART image of the disk, its chunks compressed by $kind (none, rle or
# lzh), with the resource fork DART keeps: the checksums of data and tags.
sub dart {
    my ($disk, $kind) = @_;
    my $kib = length($disk) / 1024;
    my %types = (400 => 1, 800 => 1, 720 => 17, 1440 => 16);
    die "no DART disk of $kib KiB\n" unless $types{$kib};
    my %cmp = (rle => 0, lzh => 1, none => 2);
    my $slots = $kib == 1440 ? 72 : 40;
    my (@len, $chunks);
    $chunks = '';
    for (my $at = 0; $at < length $disk; $at += 20480) {
        my $chunk = substr($disk, $at, 20480) . ("\0" x 480);
        if ($kind eq 'none') {
            push @len, 20960;
            $chunks .= $chunk;
        } elsif ($kind eq 'rle') {
            my $c = rle_encode($chunk);
            push @len, length($c) / 2;
            $chunks .= $c;
        } else {
            my $c = lzhuf_encode($chunk);
            push @len, length $c;
            $chunks .= $c;
        }
    }
    push @len, 0 while @len < $slots;
    my $data = pack('C C n n*', $cmp{$kind}, $types{$kib}, $kib, @len) . $chunks;
    my $rsrc = resource_fork(['CKSM', 1, pack('N', 0)], ['CKSM', 2, pack('N', dc42_checksum($disk))]);
    return ($data, $rsrc);
}

# An NDIF image of the disk in chunks of 64 sectors: a chunk of zeros as a
# zero chunk, any other stored as it is ($kind raw) or ADC-coded ($kind
# adc); the table in 'bcem' 128.
sub ndif {
    my ($disk, $kind) = @_;
    my $sectors = length($disk) / 512;
    my ($data, @entries) = ('');
    for (my $s = 0; $s < $sectors; $s += 64) {
        my $chunk = substr($disk, $s * 512, 64 * 512);
        if ($chunk !~ /[^\0]/) {
            push @entries, pack('C3 C N N', $s >> 16, ($s >> 8) & 0xFF, $s & 0xFF, 0, 0, 0);
            next;
        }
        my $stored = $kind eq 'adc' ? adc_encode($chunk) : $chunk;
        push @entries, pack('C3 C N N', $s >> 16, ($s >> 8) & 0xFF, $s & 0xFF,
                            $kind eq 'adc' ? 0x83 : 2, length $data, length $stored);
        $data .= $stored;
    }
    push @entries, pack('C3 C N N', $sectors >> 16, ($sectors >> 8) & 0xFF, $sectors & 0xFF, 0xFF, 0, 0);
    my $head = pack('n n C a63 N N N N N', 11, 0, 4, 'disk', $sectors, 64, 0, 0, 0) . ("\0" x 36)
        . pack('N', scalar @entries);
    return ($data, resource_fork(['bcem', 128, $head . join('', @entries)]));
}

1;
