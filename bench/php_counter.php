<?php
// The PHP peer of the FastCGI benchmark: a counter as it is commonly written
// in PHP with GD, run under php-fpm. The query string names the page; the
// counter file (KUV_COUNT_FILE, given by the pool) has kuv.cgi's lines, a
// 10-digit count, a space and the page. A hit: flock the file, scan it for
// the page's line, rewrite the file with the new count, unlock, draw the
// count in GD's built-in font with imagestring and answer with imagegif.
$page = $_SERVER['QUERY_STRING'] !== '' ? $_SERVER['QUERY_STRING'] : '/';
$file = fopen(getenv('KUV_COUNT_FILE'), 'c+');
flock($file, LOCK_EX);
$lines = explode("\n", rtrim(stream_get_contents($file), "\n"));
$count = 1;
$found = false;
foreach ($lines as $i => $line) {
    if (substr($line, 11) === $page) {
        $count = intval(substr($line, 0, 10)) + 1;
        $lines[$i] = sprintf('%010d %s', $count, $page);
        $found = true;
        break;
    }
}
if (!$found) $lines[] = sprintf('%010d %s', $count, $page);
rewind($file);
ftruncate($file, 0);
fwrite($file, implode("\n", $lines) . "\n");
fflush($file);
flock($file, LOCK_UN);
fclose($file);

$text = sprintf('%06d', $count);
$image = imagecreate(strlen($text) * 9 + 2, 17);
imagecolorallocate($image, 255, 255, 255);
imagestring($image, 5, 1, 1, $text, imagecolorallocate($image, 0, 0, 0));
header('Content-type: image/gif');
header('Cache-Control: no-cache, no-store, max-age=0, must-revalidate');
header('Pragma: no-cache');
header('Expires: Thu, 01 Jan 1970 00:00:00 GMT');
imagegif($image);
